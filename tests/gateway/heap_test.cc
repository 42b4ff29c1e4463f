#include "gateway/heap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/sanitizers.h"
#include "gateway/body_pool.h"

namespace kova::gateway {
namespace {

// Resident pages of this process, in bytes.
size_t Resident() {
  size_t total = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `fn` on every loop and waits until each has.
template <typename Fn>
void OnEveryLoop(EventLoops& loops, Fn fn) {
  std::vector<std::future<void>> done;
  for (size_t i = 0; i < loops.size(); ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    boost::asio::post(loops.loop(i), [p, fn] {
      fn();
      p->set_value();
    });
  }
  for (auto& f : done) f.wait();
}

// What a burst leaves free at the top of each loop's heap stays resident
// under load (no fresh pages for the next replies) and goes back to the
// system once the server releases it.
TEST(HeapTest, LoopsKeepTheirFreedRoomUntilReleased) {
#if KOVA_UNDER_ASAN
  GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
#endif
  TuneHeap();
  EventLoops loops(2);
  loops.Start();
  constexpr size_t kBlock = 256 << 10, kBlocks = 40;  // 10 MiB a loop
  const auto burst = [] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      void* b = std::malloc(kBlock);
      std::memset(b, 1, kBlock);
      blocks.push_back(b);
    }
    for (void* b : blocks) std::free(b);
  };
  const size_t before = Resident();
  OnEveryLoop(loops, burst);
  const size_t kept = Resident();
  EXPECT_GT(kept, before + 15 * (1 << 20));

  ReleaseHeap(loops);
  OnEveryLoop(loops, [] {});  // after each loop's part of the release
  EXPECT_LT(Resident(), kept - 15 * (1 << 20));

  // The bodies a loop keeps for its next replies go with it.
  OnEveryLoop(loops, [] { ReturnBody(std::string(64 << 10, 'x')); });
  ReleaseHeap(loops);
  OnEveryLoop(loops, [] { EXPECT_EQ(TakeBody().capacity(), std::string().capacity()); });

  // Kept again for the next burst.
  OnEveryLoop(loops, burst);
  EXPECT_GT(Resident(), kept - 5 * (1 << 20));
}

}  // namespace
}  // namespace kova::gateway
