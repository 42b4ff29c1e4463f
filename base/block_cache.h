// Small blocks of the C++ heap, kept per thread.
//
// Every request makes a few dozen small objects (strings, vectors, the call's
// state, the closures that carry it) and frees them a moment later, most on
// the loop that made them. glibc keeps seven free blocks of a size per thread;
// past that a free and the next allocation of the size take its full paths,
// about 200 instructions a pair, where the lists here take about 60. So
// the program's operator new and delete keep freed blocks of up to
// kLargestCached bytes on lists of this thread, by size class (a multiple of
// kCachedGrain), at most kKeptPerClass blocks of a class and kKeptBytes of
// all; the rest go to free(). A block freed on another thread than the one
// that made it joins the freeing thread's lists. A thread's blocks go back to
// malloc when it ends, or at DropCachedBlocks.
//
// Off under the sanitizers, which must see every allocation and free.
#ifndef KOVA_BASE_BLOCK_CACHE_H_
#define KOVA_BASE_BLOCK_CACHE_H_

#include <cstddef>

#include "base/sanitizers.h"

#define KOVA_BLOCK_CACHE (!KOVA_UNDER_ASAN && !KOVA_UNDER_TSAN)

namespace kova {

inline constexpr bool kBlockCacheOn = KOVA_BLOCK_CACHE;
inline constexpr size_t kCachedGrain = 16;
inline constexpr size_t kLargestCached = 1024;
inline constexpr size_t kKeptPerClass = 256;
inline constexpr size_t kKeptBytes = 1 << 20;

// Hands this thread's kept blocks back to malloc.
void DropCachedBlocks();
// What this thread keeps, in bytes of room.
size_t CachedBlockBytes();

// The same lists for C libraries that take an allocator (nghttp2_mem, whose
// functions carry a context pointer, unused here): malloc's contract, nullptr
// when memory runs out. With the cache off, malloc's own.
void* BlockMalloc(size_t n, void* = nullptr) noexcept;
void BlockFree(void* p, void* = nullptr) noexcept;
void* BlockCalloc(size_t count, size_t size, void* = nullptr) noexcept;
void* BlockRealloc(void* p, size_t n, void* = nullptr) noexcept;

}  // namespace kova

#endif  // KOVA_BASE_BLOCK_CACHE_H_
