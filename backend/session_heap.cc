/*
 * Serves nghttp2's allocation callbacks from per-class free lists, with malloc behind them. Alloc
 * puts a Head before each new block, and Free and Realloc step back to it for the block's room and
 * class. The list link of a freed block overwrites only the caller's part, so the Head stays valid
 * for reuse.
 */
#include "backend/session_heap.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kova::backend {

SessionHeap::~SessionHeap() {
  for (FreeBlock*& list : free_) {
    while (list != nullptr) {
      FreeBlock* next = list->next;
      std::free(reinterpret_cast<Head*>(list) - 1);
      list = next;
    }
  }
}

nghttp2_mem SessionHeap::mem() {
  nghttp2_mem m;
  m.mem_user_data = this;
  m.malloc = [](size_t n, void* self) { return static_cast<SessionHeap*>(self)->Alloc(n); };
  m.free = [](void* p, void* self) { static_cast<SessionHeap*>(self)->Free(p); };
  m.calloc = [](size_t count, size_t size, void* self) { return static_cast<SessionHeap*>(self)->Calloc(count, size); };
  m.realloc = [](void* p, size_t n, void* self) { return static_cast<SessionHeap*>(self)->Realloc(p, n); };
  return m;
}

void* SessionHeap::Alloc(size_t n) {
  if (n == 0) n = 1;
  if (n <= kLargest) {
    // Sizes 1 to 64 give class 0, 65 gives 1 and 1024 gives 15; a zero n would wrap here, hence
    // the 1 above.
    const size_t cls = (n - 1) / kStep;
    if (FreeBlock* b = free_[cls]) {
      free_[cls] = b->next;
      --count_[cls];
      return b;
    }
    Head* h = static_cast<Head*>(std::malloc(sizeof(Head) + (cls + 1) * kStep));
    if (h == nullptr) return nullptr;
    *h = Head{(cls + 1) * kStep, cls};
    return h + 1;
  }
  if (n > SIZE_MAX - sizeof(Head)) return nullptr;
  Head* h = static_cast<Head*>(std::malloc(sizeof(Head) + n));
  if (h == nullptr) return nullptr;
  *h = Head{n, kClasses};
  return h + 1;
}

void SessionHeap::Free(void* p) {
  if (p == nullptr) return;
  Head* h = static_cast<Head*>(p) - 1;
  const size_t cls = h->cls;
  // Counts the block coming back: with 64 KiB per class, class 0 keeps up to 1024 blocks and class
  // 15 up to 64.
  if (cls < kClasses && (count_[cls] + 1) * h->room <= kKeptBytes) {
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = free_[cls];
    free_[cls] = b;
    ++count_[cls];
    return;
  }
  std::free(h);
}

void* SessionHeap::Calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  void* p = Alloc(n);
  // A block from a free list still holds old bytes.
  if (p != nullptr) std::memset(p, 0, n);
  return p;
}

void* SessionHeap::Realloc(void* p, size_t n) {
  if (p == nullptr) return Alloc(n);
  const Head* h = static_cast<Head*>(p) - 1;
  // A block from malloc alone that shrinks to kLargest or less moves into a class block, releasing
  // the large one.
  if (n != 0 && n <= h->room && (h->cls < kClasses || n > kLargest)) return p;
  void* q = Alloc(n);
  if (q == nullptr) return nullptr;  // as realloc: the old block stays
  std::memcpy(q, p, n < h->room ? n : h->room);
  Free(p);
  return q;
}

size_t SessionHeap::kept() const {
  size_t n = 0;
  for (size_t c : count_) n += c;
  return n;
}

}  // namespace kova::backend
