// EventLoops: the gateway's event loops, one Asio io_context per core, each
// run by exactly one thread. Everything that lives on a loop (a connection's
// session, a backend connection) is touched only from that loop's thread, so
// per-loop state needs no lock; other loops reach it by posting to it.
// A loop that has just run something polls for up to 100 microseconds
// before it sleeps in epoll, so loops that hand work to each other under load
// do not wake each other for every piece; idle, they sleep. Between handlers
// a loop also polls its hand-off queues itself (backend/handoff.h). With
// two loops, each counts the time it spends running work, and that time
// sets how new connections are shared between them (SpareShare).
//
// Construct, hand loops out, Start(), and the threads run until Stop().
#ifndef KOVA_GATEWAY_EVENT_LOOPS_H_
#define KOVA_GATEWAY_EVENT_LOOPS_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kova {

// With two loops, one carries the busy backend connection: it frames every
// call (sends the request, reads the reply) as well as serving connections
// of its own. SpareShare learns what share of new connections it should take
// so that both loops are equally busy. The other loop's busy time per request
// is what serving a request costs; what the spared loop spent beyond that on
// its own requests is framing. The spared loop should serve half of all the
// work less the framing, and its connections are scaled to that by the work
// each of them brings (a connection on the less busy loop is answered sooner
// and so sends more). Measured on two cores under 64 busy connections, a
// fixed one in three kept the spared loop 95-98 % busy and the other 60-80 %
// (a third under the block: the spared loop's socket work in the kernel is
// more than its instructions suggest); one in six to one in eight served
// both the block and createtransaction better. It starts at one in six.
class SpareShare {
 public:
  // A loop's work over a window: busy time, requests its connections
  // served, and the connections it has at the end. Windows in which the
  // connections came or went by more than a sixteenth are passed over: when
  // one set of clients leaves and the next arrives (when placing matters
  // most) the work and the count of connections describe different sets.
  struct Window {
    uint64_t busy_ns = 0;
    uint64_t served = 0;
    uint64_t conns = 0;
  };
  // Windows with less work than this say too little and are passed over
  // (the share stays as it was: an idle gateway keeps what it learnt).
  static constexpr uint64_t kMinServed = 64;
  static constexpr uint64_t kMinBusyNanos = 1'000'000;

  SpareShare(uint32_t unit, uint32_t initial) : unit_(unit), share_(initial) {}

  // Returns the share, in 1/unit, at most unit / 2.
  uint32_t Learn(const Window& spared, const Window& other);
  uint32_t share() const { return share_; }

 private:
  const uint32_t unit_;
  uint32_t share_;
  // Each window's busy time and requests, added to half the sums before:
  // the share follows the traffic within a few windows.
  double busy_[2] = {0, 0};
  double served_[2] = {0, 0};
  uint64_t conns_[2] = {0, 0};  // at the end of the last window
};

class EventLoops {
 public:
  // n loops; 0 picks the number of cores this process may run on.
  explicit EventLoops(size_t n);
  ~EventLoops();  // stops and joins
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& loop(size_t i) { return *loops_[i % loops_.size()]; }
  // Round-robin choice for spreading new connections, passing by a spared
  // loop or giving it its share (SetSpareShare).
  boost::asio::io_context& next() {
    uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
    const size_t n = loops_.size();
    if (spared_ == SIZE_MAX) return *loops_[k % n];
    // Connection k goes to the spared loop when k * share crosses a whole
    // number: an even spread of its share, whatever the share is.
    const uint64_t share = share_.load(std::memory_order_relaxed);
    const uint64_t before = k * share / kShareUnit;
    if ((k + 1) * share / kShareUnit > before) return *loops_[spared_];
    return *loops_[(spared_ + 1 + (k - before) % (n - 1)) % n];
  }
  // Loop i carries work for every other loop (a backend connection). With
  // three loops or more next() hands it no new connections. With two it
  // takes a share: one in six until Rebalance has learnt better from the
  // loops' busy time. At most one loop is spared.
  // REQUIRES: called before Start().
  void Spare(size_t i) {
    if (loops_.size() >= 2) spared_ = i % loops_.size();
    if (loops_.size() == 2) share_.store(learner_.share(), std::memory_order_relaxed);
  }
  // The spared loop's share of new connections, in 1/kShareUnit; with three
  // loops or more it stays 0.
  static constexpr uint32_t kShareUnit = 1024;
  void SetSpareShare(uint32_t share) {
    if (loops_.size() == 2) share_.store(std::min(share, kShareUnit / 2), std::memory_order_relaxed);
  }

  // Time loop i has spent running work (not polling idle or asleep), in
  // nanoseconds since Start(); counted with two loops only, else 0.
  uint64_t BusyNanos(size_t i) const { return stats_[i % loops_.size()].busy_ns.load(std::memory_order_relaxed); }

  // With two loops and one spared, sets the spared loop's share from the
  // work since the last call: `served[i]` is the work loop i's connections
  // have done so far (requests started and connections closed, never
  // decreasing), `conns[i]` how many it has now. Called from one thread, about ten times a second.
  void Rebalance(const uint64_t* served, const uint64_t* conns);

  // Starts one thread per loop. Loops keep running even with no work.
  void Start();
  // Stops every loop and joins the threads; safe to call twice.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  struct alignas(64) Stats {  // a line of its own: written by its loop only
    std::atomic<uint64_t> busy_ns{0};
  };
  std::unique_ptr<Stats[]> stats_;
  std::atomic<uint64_t> next_{0};
  size_t spared_ = SIZE_MAX;
  std::atomic<uint32_t> share_{0};
  SpareShare learner_{kShareUnit, (kShareUnit + 5) / 6};  // one in six, rounded up
  uint64_t last_busy_[2] = {0, 0};
  uint64_t last_served_[2] = {0, 0};
};

}  // namespace kova

#endif  // KOVA_GATEWAY_EVENT_LOOPS_H_
