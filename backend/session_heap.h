// SessionHeap: the memory of one HTTP/2 session, kept on free lists.
//
// Every call makes nghttp2 take and give back the same few blocks (the
// stream, its queued frames, the copy of the request's header block, the
// received header values), all on the connection's loop. That loop frames
// every call of its service, so what it spends per call bounds the whole
// gateway; there glibc's malloc and free cost several times a free-list pop
// and push (about 600 instructions per call against 190). Blocks up to
// kLargest bytes are kept by size class, at most kKeptBytes of each class;
// larger ones, and what a full class gives back, go to malloc.
//
// Not thread-safe: one session, driven from one loop.
#ifndef KOVA_BACKEND_SESSION_HEAP_H_
#define KOVA_BACKEND_SESSION_HEAP_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include <nghttp2/nghttp2.h>

#include "base/sanitizers.h"

namespace kova::backend {

class SessionHeap {
 public:
  static constexpr size_t kStep = 64;       // class i holds blocks of (i + 1) * kStep bytes
  static constexpr size_t kClasses = 16;    // up to 1 KiB
  static constexpr size_t kLargest = kStep * kClasses;
#if KOVA_UNDER_ASAN
  // Every block back to malloc at once, so that AddressSanitizer sees each
  // use after free inside the session.
  static constexpr size_t kKeptBytes = 0;
#else
  static constexpr size_t kKeptBytes = 64 << 10;  // per class
#endif

  SessionHeap() = default;
  ~SessionHeap();
  SessionHeap(const SessionHeap&) = delete;
  SessionHeap& operator=(const SessionHeap&) = delete;

  // What nghttp2_session_client_new3 takes; it points at this heap, which
  // must outlive the session.
  nghttp2_mem mem();

  void* Alloc(size_t n);
  void Free(void* p);
  void* Calloc(size_t count, size_t size);
  void* Realloc(void* p, size_t n);

  // Blocks on the free lists, all classes.
  size_t kept() const;

 private:
  // In front of every block, keeping the caller's part 16-byte aligned.
  struct Head {
    uint64_t room;  // bytes the caller may use
    uint64_t cls;   // size class, or kClasses for a block from malloc alone
  };
  static_assert(sizeof(Head) == 16);
  struct FreeBlock {
    FreeBlock* next;
  };

  std::array<FreeBlock*, kClasses> free_{};
  std::array<size_t, kClasses> count_{};
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_SESSION_HEAP_H_
