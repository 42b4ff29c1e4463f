#include "gateway/event_loops.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/handoff.h"

namespace kova {
namespace {

// Which loops next() hands out over `rounds` calls.
std::multiset<size_t> Handed(EventLoops& loops, int rounds) {
  std::multiset<size_t> seen;
  for (int i = 0; i < rounds; ++i) {
    boost::asio::io_context* l = &loops.next();
    for (size_t j = 0; j < loops.size(); ++j)
      if (&loops.loop(j) == l) seen.insert(j);
  }
  return seen;
}

TEST(EventLoopsTest, NewConnectionsPassBySparedLoopOrGiveItOneInThreeWhereThereAreTwo) {
  struct Case {
    size_t loops;
    size_t spared;
    int rounds;
    std::multiset<size_t> want;
  };
  const Case cases[] = {
      {1, 0, 2, {0, 0}},
      {2, 0, 6, {0, 0, 1, 1, 1, 1}},        // both take connections, the spared one a third
      {2, 1, 6, {0, 0, 0, 0, 1, 1}},
      {3, 0, 6, {1, 1, 1, 2, 2, 2}},        // the spared loop takes none, the rest share evenly
      {4, 5, 6, {0, 0, 2, 2, 3, 3}},        // index taken modulo the count
  };
  for (const Case& c : cases) {
    EventLoops loops(c.loops);
    loops.Spare(c.spared);
    EXPECT_EQ(Handed(loops, c.rounds), c.want) << c.loops << " loops, spared " << c.spared;
  }
  EventLoops plain(3);  // nothing spared: plain round robin
  EXPECT_EQ(Handed(plain, 6), (std::multiset<size_t>{0, 0, 1, 1, 2, 2}));
}

// Work handed to a running loop from other threads, in bursts with pauses
// long enough for the loop to go to sleep in between: every item runs once,
// on the loop's own thread, whether the loop was polling or asleep when it
// came (the poll-then-sleep protocol itself is checked step by step in
// tests/backend/handoff_test.cc; this runs it for real, under TSan too).
struct Item {
  static inline std::atomic<int> ran{0};
  static inline std::atomic<int> elsewhere{0};
  static inline std::thread::id loop_thread;
  Item* next = nullptr;
  static void Run(Item*) {
    ran.fetch_add(1);
    if (std::this_thread::get_id() != loop_thread) elsewhere.fetch_add(1);
  }
  static void Drop(Item*) {}
};
using ItemInbox = backend::Inbox<Item, &Item::next, &Item::Run, &Item::Drop>;

TEST(EventLoopsTest, WorkHandedToARunningLoopRunsOnceOnItWhetherItPollsOrSleeps) {
  constexpr int kProducers = 3, kBursts = 150, kMaxBurst = 8;
  EventLoops loops(1);
  loops.Start();
  boost::asio::io_context& loop = loops.loop(0);
  std::mutex mu;
  std::condition_variable cv;
  bool have_thread = false;
  boost::asio::post(loop, [&] {
    std::lock_guard<std::mutex> l(mu);
    Item::loop_thread = std::this_thread::get_id();
    have_thread = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return have_thread; }));
  }
  ItemInbox& inbox = ItemInbox::Of(loop.get_executor());
  std::vector<std::vector<Item>> items(kProducers, std::vector<Item>(kBursts * kMaxBurst));
  std::atomic<int> sent{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::mt19937 rng(p);
      size_t at = 0;
      for (int b = 0; b < kBursts; ++b) {
        int n = 1 + static_cast<int>(rng() % kMaxBurst);
        for (int i = 0; i < n; ++i) {
          backend::Chain<Item, &Item::next> one;
          one.Append(&items[p][at++]);
          inbox.Deliver(one, loop.get_executor());
        }
        sent.fetch_add(n);
        // Now and then long enough for the loop to stop polling and sleep.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4 == 0 ? 300 : rng() % 20));
      }
    });
  }
  for (auto& t : producers) t.join();
  bool all = false;
  for (int i = 0; i < 10000 && !all; ++i) {
    all = Item::ran.load() == sent.load();
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(all) << Item::ran.load() << " of " << sent.load() << " ran";
  EXPECT_EQ(Item::elsewhere.load(), 0);
  loops.Stop();
}

}  // namespace
}  // namespace kova
