#include "base/block_cache.h"

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kova {
namespace {

constexpr size_t kClassesForTest = kLargestCached / kCachedGrain;

// A freed block serves the next request of any size of its class, never one
// it has too little room for: every size up to past the largest kept, in
// shuffled order of frees, over rounds that reuse what the last one freed.
TEST(BlockCache, EveryBlockHasTheRoomAskedFor) {
  if (!kBlockCacheOn) GTEST_SKIP() << "the sanitizers see the system allocator";
  for (int round = 0; round < 3; ++round) {
    std::vector<std::pair<char*, size_t>> blocks;
    for (size_t n = 1; n <= kLargestCached + 64; ++n) {
      size_t size = round == 1 ? kLargestCached + 65 - n : n;
      char* p = static_cast<char*>(::operator new(size));
      ASSERT_GE(malloc_usable_size(p), size) << size;
      std::memset(p, static_cast<int>(size), size);
      blocks.emplace_back(p, size);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      auto [p, size] = blocks[(i * 7919) % blocks.size()];
      for (size_t j = 0; j < size; ++j) ASSERT_EQ(p[j], static_cast<char>(size)) << size;
      ::operator delete(p);
    }
  }
  DropCachedBlocks();
}

TEST(BlockCache, ReusesBoundsAndDrops) {
  if (!kBlockCacheOn) GTEST_SKIP() << "the sanitizers see the system allocator";
  std::vector<void*> many;
  many.reserve(kClassesForTest * kKeptPerClass * 3);
  DropCachedBlocks();
  const auto at = reinterpret_cast<uintptr_t>(::operator new(40));
  ::operator delete(reinterpret_cast<void*>(at), 40);
  void* again = ::operator new(33);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(again), at) << "same class";
  ::operator delete(again);
  DropCachedBlocks();

  // However many are freed, a thread keeps at most kKeptPerClass of a class
  // and kKeptBytes of all.
  for (size_t i = 0; i < 3 * kKeptPerClass; ++i) many.push_back(::operator new(24));
  for (void* b : many) ::operator delete(b);
  // (malloc may hand out a block with room for the next class up: a few of
  // them land there.)
  EXPECT_GE(CachedBlockBytes(), kKeptPerClass * 32);
  EXPECT_LT(CachedBlockBytes(), 2 * kKeptPerClass * 32);
  DropCachedBlocks();
  many.clear();
  for (size_t c = 1; c <= kClassesForTest; ++c)
    for (size_t i = 0; i < kKeptPerClass; ++i) many.push_back(::operator new(c * kCachedGrain));
  for (void* b : many) ::operator delete(b);
  EXPECT_LE(CachedBlockBytes(), kKeptBytes);
  EXPECT_GT(CachedBlockBytes(), kKeptBytes - kLargestCached);

  DropCachedBlocks();
  EXPECT_EQ(CachedBlockBytes(), 0u);
}

// Blocks made on one thread and freed on another join the freeing thread's
// lists; a thread that ends hands back what it kept (the leak check of the
// sanitizer runs would see it otherwise, here it must at least not crash).
TEST(BlockCache, BlocksCrossThreads) {
  std::vector<std::unique_ptr<std::string>> made(2000);
  std::thread maker([&] {
    for (auto& s : made) s = std::make_unique<std::string>(100, 'x');
  });
  maker.join();
  size_t kept = 0;
  std::thread freer([&] {
    made.clear();
    kept = CachedBlockBytes();
    for (int i = 0; i < 100; ++i) std::make_unique<std::string>(100, 'y');
  });
  freer.join();
  if (kBlockCacheOn) {
    EXPECT_GT(kept, 0u);
  }
}

// What C libraries are given keeps C's contract: realloc keeps the bytes
// through every kind of block, calloc zeroes a reused block, and running out
// (or a size that overflows) gives nullptr, not an exception.
TEST(BlockCache, CAllocatorKeepsItsContract) {
  char* p = static_cast<char*>(BlockMalloc(10));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  for (size_t n : {12, 200, 1000, 5000, 100000, 300, 16}) {
    p = static_cast<char*>(BlockRealloc(p, n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 10), "0123456789") << n;
  }
  BlockFree(p);
  BlockFree(nullptr);
  void* fresh = BlockRealloc(nullptr, 5);
  EXPECT_NE(fresh, nullptr);
  BlockFree(fresh);

  auto* z = static_cast<unsigned char*>(BlockMalloc(256));
  std::memset(z, 0xab, 256);
  BlockFree(z);
  z = static_cast<unsigned char*>(BlockCalloc(16, 16));  // may be the block just freed
  for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0) << i;
  BlockFree(z);
  // The sanitizers report such sizes instead of returning nullptr.
  if (!kBlockCacheOn) return;
  EXPECT_EQ(BlockCalloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(BlockMalloc(SIZE_MAX - 4), nullptr);
  char* q = static_cast<char*>(BlockMalloc(8));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(BlockRealloc(q, SIZE_MAX - 4), nullptr);  // the old block stays
  BlockFree(q);
  DropCachedBlocks();
}

}  // namespace
}  // namespace kova
