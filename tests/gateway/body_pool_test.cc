#include "gateway/body_pool.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kova::gateway {
namespace {

std::string WithRoom(size_t room) {
  std::string s(room, 'x');
  return s;
}

TEST(BodyPoolTest, KeepsAFewBodiesOfUsefulSizeForReuse) {
  // Too small to be worth keeping, and too large to keep around.
  ReturnBody(WithRoom(100));
  ReturnBody(WithRoom(kMaxPooledBody + 1));
  EXPECT_EQ(TakeBody().capacity(), std::string().capacity());

  // Nor is one that used less than half its room.
  std::string sparse = WithRoom(64 << 10);
  sparse.resize(1000);
  ReturnBody(std::move(sparse));
  EXPECT_EQ(TakeBody().capacity(), std::string().capacity());

  for (size_t i = 0; i < kPooledBodies + 2; ++i) ReturnBody(WithRoom(64 << 10));
  for (size_t i = 0; i < kPooledBodies; ++i) {
    std::string s = TakeBody();
    EXPECT_EQ(s.size(), size_t{64} << 10) << i;  // its bytes kept, to be rendered over
    EXPECT_GE(s.capacity(), size_t{64} << 10) << i;
  }
  EXPECT_EQ(TakeBody().capacity(), std::string().capacity()) << "kept more than the pool holds";

  // The room held together is bounded too.
  for (size_t i = 0; i < kPooledBodies; ++i) ReturnBody(WithRoom(kMaxPooledBody));
  size_t kept = 0;
  while (TakeBody().capacity() >= kMaxPooledBody) ++kept;
  EXPECT_EQ(kept, kMaxPooledRoom / kMaxPooledBody);

  // Each thread has a pool of its own.
  ReturnBody(WithRoom(64 << 10));
  std::thread([] { EXPECT_EQ(TakeBody().capacity(), std::string().capacity()); }).join();
  EXPECT_GE(TakeBody().capacity(), size_t{64} << 10);

  // Once quiet, a loop lets go of what it keeps, and keeps again afterwards.
  for (size_t i = 0; i < 3; ++i) ReturnBody(WithRoom(kMaxPooledBody));
  DropPooledBodies();
  EXPECT_EQ(TakeBody().capacity(), std::string().capacity());
  for (size_t i = 0; i < kPooledBodies; ++i) ReturnBody(WithRoom(kMaxPooledBody));
  size_t again = 0;
  while (TakeBody().capacity() >= kMaxPooledBody) ++again;
  EXPECT_EQ(again, kMaxPooledRoom / kMaxPooledBody) << "the room held was not given back";
}

}  // namespace
}  // namespace kova::gateway
