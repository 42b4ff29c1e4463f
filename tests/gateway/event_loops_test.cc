#include "gateway/event_loops.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <time.h>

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

TEST(EventLoopsTest, NewConnectionsPassBySparedLoopOrGiveItOneInSixAtFirstWhereThereAreTwo) {
  struct Case {
    size_t loops;
    size_t spared;
    int rounds;
    std::multiset<size_t> want;
  };
  const Case cases[] = {
      {1, 0, 2, {0, 0}},
      {2, 0, 6, {0, 1, 1, 1, 1, 1}},        // both take connections, the spared one a sixth
      {2, 1, 6, {0, 0, 0, 0, 0, 1}},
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

TEST(EventLoopsTest, WithTwoLoopsTheSparedOneTakesItsShareSpreadEvenly) {
  struct Case {
    uint32_t share;  // in 1/kShareUnit
    int rounds;
    size_t want_spared;
  };
  const Case cases[] = {
      {EventLoops::kShareUnit / 8, 16, 2},
      {EventLoops::kShareUnit / 4, 16, 4},
      {EventLoops::kShareUnit / 2, 16, 8},
      {EventLoops::kShareUnit, 16, 8},  // capped at half
      {0, 16, 0},
  };
  for (const Case& c : cases) {
    EventLoops loops(2);
    loops.Spare(1);
    loops.SetSpareShare(c.share);
    size_t spared_count = 0;
    bool last = false;
    for (int i = 0; i < c.rounds; ++i) {
      const bool spared = &loops.next() == &loops.loop(1);
      spared_count += spared;
      // Spread, not bunched: no two in a row below half.
      if (c.share < EventLoops::kShareUnit / 2) {
        EXPECT_FALSE(spared && last) << c.share << " at " << i;
      }
      last = spared;
    }
    EXPECT_EQ(spared_count, c.want_spared) << c.share;
  }
  EventLoops three(3);  // with three loops the spared one takes none
  three.Spare(0);
  three.SetSpareShare(EventLoops::kShareUnit / 2);
  EXPECT_EQ(Handed(three, 6), (std::multiset<size_t>{1, 1, 1, 2, 2, 2}));
}

// The spared loop's share from one kind of window of work (a fresh learner,
// given it twice: the first only tells it the connections there are). Busy
// times in microseconds, scaled to ns below.
TEST(SpareShareTest, SplitsConnectionsSoBothLoopsAreEquallyBusy) {
  using Window = SpareShare::Window;
  constexpr uint32_t kUnit = 1024, kStart = 342;
  struct Case {
    const char* what;
    Window spared, other;
    double want;  // share of connections, or < 0 for "unchanged"
  };
  const Case cases[] = {
      // The other loop spends 100 us a request; the spared loop served 210
      // of its own (21,000 us) and framed for 22,000 us: both 43,000 us busy,
      // so the split of 21 and 43 connections stays.
      {"balanced stays", {43'000, 210, 21}, {43'000, 430, 43}, 21.0 / 64},
      // Measured under a block with one in three: the spared loop 95 % busy,
      // the other 37 %. Framing 47,400 us; the spared loop should serve
      // (47,600 + 37,000 - 47,400) / 2 = 18,600 us, at 2,267 us a connection.
      {"block moves off", {95'000, 495, 21}, {37'000, 385, 43}, 18'600.0 / (47'600.0 / 21 * 64)},
      // No framing at all: an even split.
      {"no framing, even", {40'000, 400, 32}, {40'000, 400, 32}, 0.5},
      // Framing worth more than all the serving: the spared loop serves none.
      {"framing dominates", {90'000, 0, 0}, {20'000, 200, 64}, 0},
      // With no connections of its own, it reckons with the other loop's.
      {"none of its own", {30'000, 0, 0}, {60'000, 600, 64}, 15'000.0 / (60'000.0 / 64 * 64)},
      // Too little to say: the share stays.
      {"few requests", {50'000, 10, 2}, {50'000, 40, 60}, -1},
      {"little time", {500, 100, 2}, {900, 500, 60}, -1},
  };
  for (const Case& c : cases) {
    SpareShare learner(kUnit, kStart);
    Window spared = c.spared, other = c.other;
    spared.busy_ns *= 1000;
    other.busy_ns *= 1000;
    learner.Learn(spared, other);
    const uint32_t got = learner.Learn(spared, other);
    const double want = c.want < 0 ? kStart : c.want * kUnit;
    EXPECT_NEAR(got, want, 1.0) << c.what;
  }
}

// When one set of clients leaves and the next arrives, the work of a window
// and its count of connections describe different sets: such windows teach
// nothing, and what was learnt places the newcomers.
TEST(SpareShareTest, PassesOverWindowsInWhichConnectionsComeOrGo) {
  using Window = SpareShare::Window;
  SpareShare learner(1024, 342);
  const Window spared{95'000'000, 495, 21}, other{37'000'000, 385, 43};
  learner.Learn(spared, other);
  const uint32_t learnt = learner.Learn(spared, other);
  ASSERT_NE(learnt, 342u);
  // The old clients gone from the spared loop, the other's still leaving.
  EXPECT_EQ(learner.Learn({90'000'000, 430, 0}, {40'000'000, 400, 30}), learnt);
  // New ones arriving.
  EXPECT_EQ(learner.Learn({20'000'000, 100, 100}, {60'000'000, 200, 900}), learnt);
  // Steady again: it learns.
  EXPECT_NE(learner.Learn({60'000'000, 600, 100}, {90'000'000, 900, 900}), learnt);
}

TEST(SpareShareTest, FollowsTheTrafficWithinAFewWindows) {
  using Window = SpareShare::Window;
  SpareShare learner(1024, 342);
  const Window block_spared{95'000'000, 495, 21}, block_other{37'000'000, 385, 43};
  const Window even{40'000'000, 400, 32};
  for (int i = 0; i < 20; ++i) learner.Learn(block_spared, block_other);
  EXPECT_LT(learner.share(), 200u);
  for (int i = 0; i < 8; ++i) learner.Learn(even, even);
  EXPECT_GT(learner.share(), 500u);
}

// A loop counts the time it runs work, not the time it polls or sleeps:
// whether the work comes while it polls or wakes it from sleep.
TEST(EventLoopsTest, BusyTimeIsTheTimeSpentRunningWork) {
  EventLoops loops(2);
  loops.Start();
  uint64_t want = 0;
  for (int asleep = 0; asleep < 2; ++asleep) {
    if (asleep) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long past its polling
    std::atomic<int64_t> spent{-1};
    boost::asio::post(loops.loop(0), [&] {
      // 20 ms of the thread's own CPU time, however often it is preempted.
      auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
      };
      const int64_t t0 = cpu();
      int64_t t = t0;
      while (t - t0 < 20'000'000) t = cpu();
      spent = t - t0;
    });
    for (int i = 0; i < 5000 && spent < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(spent, 0);
    // The run is counted once its pass ends, just after.
    want += static_cast<uint64_t>(spent.load());
    for (int i = 0; i < 5000 && loops.BusyNanos(0) < want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(loops.BusyNanos(0), want) << (asleep ? "woken" : "polling");
  }
  EXPECT_EQ(loops.BusyNanos(1), 0u);  // ran nothing
  loops.Stop();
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
