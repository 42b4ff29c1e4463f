// The session's free lists: blocks come back by size class, within the
// bound per class, and realloc and calloc keep what C's do.
#include "backend/session_heap.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kova::backend {
namespace {

TEST(SessionHeapTest, ABlockGivenBackServesTheNextRequestOfItsClass) {
  SessionHeap heap;
  void* a = heap.Alloc(100);
  heap.Free(a);
  if (SessionHeap::kKeptBytes == 0) GTEST_SKIP() << "nothing is kept under AddressSanitizer";
  EXPECT_EQ(heap.kept(), 1u);
  EXPECT_EQ(heap.Alloc(128), a);  // same class (65..128 bytes)
  void* b = heap.Alloc(129);      // the next one
  EXPECT_NE(b, a);
  heap.Free(b);
  heap.Free(a);
  heap.Free(nullptr);
  EXPECT_EQ(heap.kept(), 2u);
}

TEST(SessionHeapTest, EachClassKeepsAtMostItsBound) {
  SessionHeap heap;
  constexpr size_t kSize = SessionHeap::kLargest;
  const size_t bound = SessionHeap::kKeptBytes / kSize;
  std::vector<void*> blocks;
  for (size_t i = 0; i < bound + 10; ++i) blocks.push_back(heap.Alloc(kSize));
  void* large = heap.Alloc(kSize + 1);  // from malloc alone, never kept
  for (void* p : blocks) heap.Free(p);
  heap.Free(large);
  EXPECT_EQ(heap.kept(), bound);
}

TEST(SessionHeapTest, ReallocAndCallocKeepTheirContract) {
  SessionHeap heap;
  char* p = static_cast<char*>(heap.Alloc(10));
  std::memcpy(p, "0123456789", 10);
  EXPECT_EQ(heap.Realloc(p, 60), p);  // still within its block's room
  // Growing through every kind of block keeps the bytes.
  for (size_t n : {200, 1000, 5000, 100000, 300}) {
    p = static_cast<char*>(heap.Realloc(p, n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 10), "0123456789") << n;
  }
  heap.Free(p);
  void* fresh = heap.Realloc(nullptr, 5);
  EXPECT_NE(fresh, nullptr);
  heap.Free(fresh);

  unsigned char* z = static_cast<unsigned char*>(heap.Alloc(256));
  std::memset(z, 0xab, 256);
  heap.Free(z);
  z = static_cast<unsigned char*>(heap.Calloc(16, 16));  // may be the block just freed
  for (int i = 0; i < 256; ++i) ASSERT_EQ(z[i], 0) << i;
  heap.Free(z);
  EXPECT_EQ(heap.Calloc(SIZE_MAX / 2, 4), nullptr);
  EXPECT_EQ(heap.Alloc(SIZE_MAX - 4), nullptr);
}

}  // namespace
}  // namespace kova::backend
