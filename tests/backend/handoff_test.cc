// The hand-off between loops: the lock-free stack under many producers, the
// per-loop completion inbox (one wake-up per batch, order kept, nothing lost
// when a loop goes away), and calls made from several loops on a connection
// that lives on another, each completing once on the loop that made it.
// Meant to run under ThreadSanitizer too (make test-tsan).
#include "backend/handoff.h"

#include <map>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "backend/connection.h"
#include "tests/backend/support.h"

namespace kova::backend {
namespace {

namespace asio = boost::asio;

struct Node {
  int producer = 0;
  int seq = 0;
  Node* next = nullptr;
};
using Stack = MpscStack<Node, &Node::next>;

TEST(MpscStackTest, ManyProducersOneConsumerEachNodeOnceInProducerOrder) {
  constexpr int kProducers = 4, kPerProducer = 20000;
  std::vector<std::vector<Node>> nodes(kProducers, std::vector<Node>(kPerProducer));
  Stack stack;
  std::atomic<int> found_empty{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Single pushes and chains of up to four, as the connection delivers.
      for (int i = 0; i < kPerProducer;) {
        int n = std::min(1 + i % 4, kPerProducer - i);
        Chain<Node, &Node::next> chain;
        for (int k = 0; k < n; ++k, ++i) {
          nodes[p][i] = {p, i, nullptr};
          chain.Append(&nodes[p][i]);
        }
        bool empty = n == 1 ? stack.Push(chain.newest) : stack.PushChain(chain.newest, chain.oldest);
        if (empty) found_empty.fetch_add(1);
      }
    });
  }
  std::vector<int> last(kProducers, -1);
  int taken = 0, batches = 0;
  bool in_order = true;
  for (int spins = 0; taken < kProducers * kPerProducer && spins < 100000000; ++spins) {
    Node* n = stack.TakeAll();
    if (n != nullptr) ++batches;
    for (; n != nullptr; n = n->next) {
      in_order = in_order && n->seq == last[n->producer] + 1;
      last[n->producer] = n->seq;
      ++taken;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(taken, kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(stack.empty());
  // Exactly the pushes that started a batch found the stack empty: one
  // wake-up per batch, however many nodes it held.
  EXPECT_EQ(found_empty.load(), batches);
}

// A completion for the inbox tests: records where and in which order it ran.
struct Done {
  static inline std::mutex mu;
  static inline std::vector<std::pair<int, int>> ran;  // (producer, seq)
  static inline std::set<std::thread::id> threads;
  static inline int dropped = 0;
  int producer = 0;
  int seq = 0;
  Done* next = nullptr;
  static void Run(Done* d) {
    std::lock_guard<std::mutex> l(mu);
    ran.emplace_back(d->producer, d->seq);
    threads.insert(std::this_thread::get_id());
  }
  static void Drop(Done*) {
    std::lock_guard<std::mutex> l(mu);
    ++dropped;
  }
  static void Reset() {
    ran.clear();
    threads.clear();
    dropped = 0;
  }
};
using TestInbox = Inbox<Done, &Done::next, &Done::Run, &Done::Drop>;
using TestChain = Chain<Done, &Done::next>;

TEST(InboxTest, BatchesDeliveredWhileTheLoopIsBusyRunInOneHandlerInOrder) {
  Done::Reset();
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);  // poll() must not stop it when idle
  TestInbox& inbox = TestInbox::Of(loop.get_executor());
  EXPECT_EQ(&TestInbox::Of(loop.get_executor()), &inbox);
  std::vector<Done> d(6);
  for (int i = 0; i < 6; ++i) d[i].seq = i;
  // Three batches before the loop gets to run: only the first wakes it.
  for (int b = 0; b < 3; ++b) {
    TestChain chain;
    chain.Append(&d[2 * b]);
    chain.Append(&d[2 * b + 1]);
    inbox.Deliver(chain, loop.get_executor());
  }
  EXPECT_EQ(loop.poll(), 1u);
  std::vector<std::pair<int, int>> want = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}};
  EXPECT_EQ(Done::ran, want);
  // The inbox is empty again: the next batch wakes the loop anew.
  TestChain one;
  one.Append(&d[0]);
  inbox.Deliver(one, loop.get_executor());
  EXPECT_EQ(loop.poll(), 1u);
  EXPECT_EQ(Done::ran.size(), 7u);
}

TEST(InboxTest, ALoopThatPollsItselfIsHandedWorkWithoutAPostUntilItMeansToSleep) {
  Done::Reset();
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  TestInbox& inbox = TestInbox::Of(loop.get_executor());
  LoopPoller& poller = LoopPoller::Of(loop);
  std::vector<Done> d(3);
  auto deliver = [&](Done* x) {
    TestChain c;
    c.Append(x);
    inbox.Deliver(c, loop.get_executor());
  };
  poller.Awake();
  deliver(&d[0]);
  EXPECT_EQ(loop.poll(), 0u);  // nothing posted: the runner polls
  EXPECT_TRUE(poller.Poll());
  EXPECT_EQ(Done::ran.size(), 1u);
  // Work that came in while it was awake keeps it awake.
  deliver(&d[1]);
  EXPECT_FALSE(poller.MaySleep());
  EXPECT_TRUE(poller.Poll());
  // Once it means to sleep, a delivery wakes it.
  EXPECT_TRUE(poller.MaySleep());
  deliver(&d[2]);
  EXPECT_EQ(loop.poll(), 1u);
  EXPECT_EQ(Done::ran.size(), 3u);
  EXPECT_FALSE(poller.Poll());
}

TEST(InboxTest, ManyProducersEveryCompletionOnceOnTheLoopsThreadInProducerOrder) {
  Done::Reset();
  constexpr int kProducers = 4, kPerProducer = 5000;
  testing::LoopThread loop;
  TestInbox* inbox = nullptr;
  loop.Run([&] { inbox = &TestInbox::Of(loop.loop().get_executor()); });
  std::thread::id loop_thread;
  loop.Run([&] { loop_thread = std::this_thread::get_id(); });
  std::vector<std::vector<Done>> d(kProducers, std::vector<Done>(kPerProducer));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer;) {
        TestChain chain;
        for (int k = 0; k < 3 && i < kPerProducer; ++k, ++i) {
          d[p][i].producer = p;
          d[p][i].seq = i;
          chain.Append(&d[p][i]);
        }
        inbox->Deliver(chain, loop.loop().get_executor());
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(testing::WaitFor([] {
    std::lock_guard<std::mutex> l(Done::mu);
    return Done::ran.size() == size_t{kProducers} * kPerProducer;
  }));
  loop.Run([] {});
  std::lock_guard<std::mutex> l(Done::mu);
  std::map<int, int> last;
  bool in_order = true;
  for (auto [p, seq] : Done::ran) {
    in_order = in_order && seq == (last.count(p) ? last[p] + 1 : 0);
    last[p] = seq;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(Done::threads, std::set<std::thread::id>{loop_thread});
}

TEST(InboxTest, CompletionsOfALoopDestroyedBeforeRunningThemAreDropped) {
  Done::Reset();
  std::vector<Done> d(3);
  {
    asio::io_context loop(1);
    TestChain chain;
    for (auto& x : d) chain.Append(&x);
    TestInbox::Of(loop.get_executor()).Deliver(chain, loop.get_executor());
  }
  EXPECT_EQ(Done::dropped, 3);
  EXPECT_TRUE(Done::ran.empty());
  // A new loop, perhaps at the dead one's address, gets an inbox of its own.
  asio::io_context again(1);
  TestChain chain;
  chain.Append(&d[0]);
  TestInbox::Of(again.get_executor()).Deliver(chain, again.get_executor());
  EXPECT_EQ(again.poll(), 1u);
  EXPECT_EQ(Done::ran.size(), 1u);
}

// The gateway's shape: sessions on several loops call through a connection
// owned by another loop; each reply comes back to the loop that asked.
TEST(HandoffTest, CallsFromSeveralLoopsCompleteOnceEachOnTheirOwnLoop) {
  testing::H2Server server([](const testing::H2Request& req) { return testing::GrpcOk(req.Header("x-n")); });
  testing::LoopThread owner;
  auto conn = Connection::Open(owner.loop(), server.endpoint());
  ASSERT_TRUE(conn.ok());
  constexpr int kLoops = 3, kCalls = 300;
  std::vector<std::unique_ptr<testing::LoopThread>> loops;
  for (int i = 0; i < kLoops; ++i) loops.push_back(std::make_unique<testing::LoopThread>());
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::vector<int>> seen(kLoops);  // each only on its loop
  for (int i = 0; i < kLoops; ++i) {
    asio::io_context& loop = loops[i]->loop();
    loops[i]->Run([&, i] {
      for (int c = 0; c < kCalls; ++c) {
        CallOptions opts;
        opts.metadata.Add("x-n", std::to_string(c));
        (*conn)->StartUnary("/protocol.Wallet/GetNowBlock", "", std::move(opts), loop.get_executor(),
                            [&, i, c](CallResult r) {
                              bool here = loop.get_executor().running_in_this_thread();
                              bool ok = here && r.status.ok() && r.reply == std::to_string(c);
                              (ok ? right : wrong).fetch_add(1);
                              if (here) seen[i].push_back(c);
                            });
      }
    });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return right.load() + wrong.load() == kLoops * kCalls; }));
  for (auto& l : loops) l->Run([] {});
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kLoops; ++i) {
    std::set<int> once(seen[i].begin(), seen[i].end());
    EXPECT_EQ(once.size(), size_t{kCalls}) << "loop " << i;
    EXPECT_EQ(seen[i].size(), size_t{kCalls}) << "loop " << i;
  }
  (*conn)->Close();
  owner.Run([] {});
}

}  // namespace
}  // namespace kova::backend
