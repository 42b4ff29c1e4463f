#include "base/block_cache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kova {
namespace {

// Class c (1..kClasses) holds blocks with room for at least c * kCachedGrain
// bytes. A block is filed by the room malloc says it has, so a class never
// holds a block smaller than its size, whatever size it was asked for.
constexpr size_t kClasses = kLargestCached / kCachedGrain;

struct Block {
  Block* next;
};

// Plain data, so that the hot path reads it without a guard; the Reaper
// below empties it when the thread ends.
struct Lists {
  Block* head[kClasses + 1];
  uint32_t count[kClasses + 1];
  size_t bytes;
  bool armed;  // the Reaper is registered
};
constinit thread_local Lists lists = {};

void Drop(Lists& l) {
  for (size_t c = 1; c <= kClasses; ++c) {
    while (Block* b = l.head[c]) {
      l.head[c] = b->next;
      std::free(b);
    }
    l.count[c] = 0;
  }
  l.bytes = 0;
}

struct Reaper {
  ~Reaper() {
    Drop(lists);
    // The thread is ending: from here on every class counts as full, so
    // what is freed goes straight to free().
    for (size_t c = 1; c <= kClasses; ++c) lists.count[c] = kKeptPerClass;
  }
};

[[gnu::noinline]] void Arm() {
  thread_local Reaper reaper;
  (void)reaper;
  lists.armed = true;
}

// nullptr when malloc fails.
[[gnu::always_inline]] inline void* TryAllocate(size_t n) noexcept {
  if (n - 1 < kLargestCached) {  // 1..kLargestCached
    size_t c = (n + kCachedGrain - 1) / kCachedGrain;
    Lists& l = lists;
    if (Block* b = l.head[c]) {
      l.head[c] = b->next;
      --l.count[c];
      l.bytes -= c * kCachedGrain;
      return b;
    }
    // The whole class size, so that the block can serve any size of it later.
    n = c * kCachedGrain;
  }
  return std::malloc(n == 0 ? 1 : n);
}

[[gnu::always_inline]] inline void* Allocate(size_t n) {
  for (;;) {
    if (void* p = TryAllocate(n)) return p;
    std::new_handler h = std::get_new_handler();
    if (h == nullptr) throw std::bad_alloc();
    h();
  }
}

[[gnu::always_inline]] inline void Release(void* p) noexcept {
  if (p == nullptr) return;
  size_t c = malloc_usable_size(p) / kCachedGrain;
  Lists& l = lists;
  if (c - 1 < kClasses && l.count[c] < kKeptPerClass && l.bytes + c * kCachedGrain <= kKeptBytes) {
    if (!l.armed) Arm();
    auto* b = static_cast<Block*>(p);
    b->next = l.head[c];
    l.head[c] = b;
    ++l.count[c];
    l.bytes += c * kCachedGrain;
    return;
  }
  std::free(p);
}

}  // namespace

void DropCachedBlocks() { Drop(lists); }

size_t CachedBlockBytes() { return lists.bytes; }

#if KOVA_BLOCK_CACHE
void* BlockMalloc(size_t n, void*) noexcept { return TryAllocate(n); }
void BlockFree(void* p, void*) noexcept { Release(p); }

void* BlockCalloc(size_t count, size_t size, void*) noexcept {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  void* p = TryAllocate(n);
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

void* BlockRealloc(void* p, size_t n, void*) noexcept {
  if (p == nullptr) return TryAllocate(n);
  const size_t room = malloc_usable_size(p);
  if (n != 0 && n <= room) return p;
  void* q = TryAllocate(n);
  if (q == nullptr) return nullptr;  // as realloc: the old block stays
  std::memcpy(q, p, n < room ? n : room);
  Release(p);
  return q;
}
#else
void* BlockMalloc(size_t n, void*) noexcept { return std::malloc(n); }
void BlockFree(void* p, void*) noexcept { std::free(p); }
void* BlockCalloc(size_t count, size_t size, void*) noexcept { return std::calloc(count, size); }
void* BlockRealloc(void* p, size_t n, void*) noexcept { return std::realloc(p, n); }
#endif

}  // namespace kova

#if KOVA_BLOCK_CACHE
// The array, nothrow and sized forms of libstdc++ forward to these.
void* operator new(size_t n) { return kova::Allocate(n); }
void operator delete(void* p) noexcept { kova::Release(p); }
void operator delete(void* p, size_t) noexcept { kova::Release(p); }
#endif
