#include "gateway/event_loops.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <string>

#include "backend/handoff.h"

namespace kova {
namespace {

// How long a loop that has just run something keeps polling before it
// sleeps in epoll. Under load the loops hand work to each other every few
// tens of microseconds; a loop that sleeps between two hand-offs must be
// woken (a system call and an interrupt for the waker, a context switch for
// it), which on a virtual machine costs more than the polling: with 7 cores
// and 64 busy connections, 100 us gave the most requests and the least CPU
// per request of 0, 20, 50, 100, 200 and 500. Idle, a loop polls this long
// once after its last work and then sleeps: an idle gateway uses no CPU.
constexpr std::chrono::microseconds kSpinWindow(100);

void RunLoop(boost::asio::io_context& io) {
  using Clock = std::chrono::steady_clock;
  // The loop's hand-off queues are polled here, between handlers: while the
  // loop is awake, other loops hand it work without a lock or a wake-up.
  backend::LoopPoller& poller = backend::LoopPoller::Of(io);
  poller.Awake();
  auto last_work = Clock::now();
  for (;;) {
    size_t ran = io.poll();
    if (io.stopped()) break;
    if (poller.Poll()) ++ran;
    auto now = Clock::now();
    if (ran > 0) {
      last_work = now;
    } else if (now - last_work >= kSpinWindow && poller.MaySleep()) {
      // Sleeps in epoll until something is ready or a hand-off posts.
      size_t woke = io.run_one();
      poller.Awake();
      if (woke == 0) break;
      last_work = Clock::now();
    }
  }
  // Nobody polls any more: hand-offs post (and stay queued) from now on.
  poller.MaySleep();
}

}  // namespace

EventLoops::EventLoops(size_t n) {
  if (n == 0) {
    // The cores this process may run on (taskset, cpusets), not the machine's.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<size_t>(CPU_COUNT(&set));
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  }
  for (size_t i = 0; i < n; ++i) {
    // Concurrency hint 1: each loop is driven by one thread only.
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(loops_.back()->get_executor());
  }
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    threads_.emplace_back([io = loops_[i].get(), i] {
      // "loop 3" in top -H and perf, the loop's index in this set.
      std::string name = "loop " + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      RunLoop(*io);
    });
  }
}

void EventLoops::Stop() {
  for (auto& g : guards_) g.reset();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace kova
