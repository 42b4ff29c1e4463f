// EventLoops: the gateway's event loops, one Asio io_context per core, each
// run by exactly one thread. Everything that lives on a loop (a connection's
// session, a backend connection) is touched only from that loop's thread, so
// per-loop state needs no lock; other loops reach it by posting to it.
// A loop that has just run something polls for up to 100 microseconds
// before it sleeps in epoll, so loops that hand work to each other under load
// do not wake each other for every piece; idle, they sleep. Between handlers
// a loop also polls its hand-off queues itself (backend/handoff.h).
//
// Construct, hand loops out, Start(), and the threads run until Stop().
#ifndef KOVA_GATEWAY_EVENT_LOOPS_H_
#define KOVA_GATEWAY_EVENT_LOOPS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kova {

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
  // loop (or, with two loops, giving it one in three).
  boost::asio::io_context& next() {
    uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (spared_ == SIZE_MAX) return *loops_[k % loops_.size()];
    if (loops_.size() == 2) return *loops_[k % 3 == 0 ? spared_ : 1 - spared_];
    size_t i = spared_ + 1 + k % (loops_.size() - 1);
    return *loops_[i % loops_.size()];
  }
  // Loop i carries work for every other loop (a backend connection). With
  // three loops or more next() hands it no new connections; with two, one in
  // three: its framing and socket work for every call is worth about half of
  // what a session's requests cost (small replies; a block's rendering costs
  // more and would want one in two). At most one loop is spared.
  // REQUIRES: called before Start().
  void Spare(size_t i) {
    if (loops_.size() >= 2) spared_ = i % loops_.size();
  }

  // Starts one thread per loop. Loops keep running even with no work.
  void Start();
  // Stops every loop and joins the threads; safe to call twice.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  size_t spared_ = SIZE_MAX;
};

}  // namespace kova

#endif  // KOVA_GATEWAY_EVENT_LOOPS_H_
