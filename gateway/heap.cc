#include "gateway/heap.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <boost/asio/post.hpp>

#include "base/block_cache.h"
#include "gateway/body_pool.h"

namespace kova::gateway {
namespace {

// A block of a reply's size (a block renders to ~100 KiB from ~40 KiB of
// wire) or more comes from the heap, not from a mapping of its own.
constexpr int kMmapThreshold = 1 << 20;
// Freeing a block this large (glibc consolidates and trims from 64 KiB on)
// and under the mapping threshold trims the heap it came from.
constexpr size_t kTrimNudge = 256 << 10;

void Keep(int top) {
  mallopt(M_TOP_PAD, top);
  mallopt(M_TRIM_THRESHOLD, top);
}

}  // namespace

void TuneHeap() {
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  Keep(static_cast<int>(kKeptTop));
}

void ReleaseHeap(EventLoops& loops) {
  Keep(0);
  auto left = std::make_shared<std::atomic<size_t>>(loops.size());
  for (size_t i = 0; i < loops.size(); ++i) {
    boost::asio::post(loops.loop(i), [left] {
      DropPooledBodies();
      DropCachedBlocks();
      void* volatile block = std::malloc(kTrimNudge);
      std::free(block);
      if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        malloc_trim(0);
        Keep(static_cast<int>(kKeptTop));
      }
    });
  }
}

}  // namespace kova::gateway
