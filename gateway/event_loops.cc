#include "gateway/event_loops.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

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

uint64_t ThreadCpuNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// `busy`, when given, gains the time of every pass that ran something. A
// sleep in epoll ends by running one handler; of that, the thread's CPU time
// is the work (the wait costs none).
void RunLoop(boost::asio::io_context& io, std::atomic<uint64_t>* busy) {
  using Clock = std::chrono::steady_clock;
  // The loop's hand-off queues are polled here, between handlers: while the
  // loop is awake, other loops hand it work without a lock or a wake-up.
  backend::LoopPoller& poller = backend::LoopPoller::Of(io);
  poller.Awake();
  auto last_work = Clock::now();
  auto pass_began = last_work;
  // Only this thread writes `busy`: no read-modify-write needed.
  auto add_busy = [busy](uint64_t ns) {
    if (busy) busy->store(busy->load(std::memory_order_relaxed) + ns, std::memory_order_relaxed);
  };
  for (;;) {
    size_t ran = io.poll();
    if (io.stopped()) break;
    if (poller.Poll()) ++ran;
    auto now = Clock::now();
    if (ran > 0) {
      add_busy(static_cast<uint64_t>((now - pass_began).count()));
      last_work = now;
    } else if (now - last_work >= kSpinWindow && poller.MaySleep()) {
      // Sleeps in epoll until something is ready or a hand-off posts.
      const uint64_t cpu = busy ? ThreadCpuNanos() : 0;
      size_t woke = io.run_one();
      poller.Awake();
      if (woke == 0) break;
      if (busy) add_busy(ThreadCpuNanos() - cpu);
      last_work = now = Clock::now();
    }
    pass_began = now;
  }
  // Nobody polls any more: hand-offs post (and stay queued) from now on.
  poller.MaySleep();
}

}  // namespace

uint32_t SpareShare::Learn(const Window& spared, const Window& other) {
  const Window* w[2] = {&spared, &other};
  const uint64_t total = spared.conns + other.conns;
  bool steady = true;
  for (int i = 0; i < 2; ++i) {
    const uint64_t was = conns_[i], now = w[i]->conns;
    steady = steady && (now > was ? now - was : was - now) * 16 <= total;
    conns_[i] = now;
  }
  if (!steady || other.served < kMinServed || other.busy_ns < kMinBusyNanos || other.conns == 0) return share_;
  for (int i = 0; i < 2; ++i) {
    busy_[i] = busy_[i] / 2 + static_cast<double>(w[i]->busy_ns);
    served_[i] = served_[i] / 2 + static_cast<double>(w[i]->served);
  }
  const double per_request = busy_[1] / served_[1];
  const double own = per_request * served_[0];  // the spared loop's serving
  const double framing = std::max(0.0, busy_[0] - own);
  const double want = (own + busy_[1] - framing) / 2;
  // Work per connection: the spared loop's own, once it has enough to say.
  const bool own_known = spared.conns > 0 && spared.served >= kMinServed;
  const double per_conn = own_known ? own / static_cast<double>(spared.conns) : busy_[1] / static_cast<double>(other.conns);
  const double share = want / (per_conn * static_cast<double>(spared.conns + other.conns));
  share_ = static_cast<uint32_t>(std::clamp(share, 0.0, 0.5) * unit_ + 0.5);
  return share_;
}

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
  stats_.reset(new Stats[n]);
}

EventLoops::~EventLoops() { Stop(); }

void EventLoops::Start() {
  for (size_t i = 0; i < loops_.size(); ++i) {
    // Busy time is counted only where it is used: with two loops.
    std::atomic<uint64_t>* busy = loops_.size() == 2 ? &stats_[i].busy_ns : nullptr;
    threads_.emplace_back([io = loops_[i].get(), busy, i] {
      // "loop 3" in top -H and perf, the loop's index in this set.
      std::string name = "loop " + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      RunLoop(*io, busy);
    });
  }
}

void EventLoops::Rebalance(const uint64_t* served, const uint64_t* conns) {
  if (loops_.size() != 2 || spared_ == SIZE_MAX) return;
  SpareShare::Window w[2];
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t b = BusyNanos(i);
    w[i] = {b - last_busy_[i], served[i] - last_served_[i], conns[i]};
    last_busy_[i] = b;
    last_served_[i] = served[i];
  }
  share_.store(learner_.Learn(w[spared_], w[1 - spared_]), std::memory_order_relaxed);
}

void EventLoops::Stop() {
  for (auto& g : guards_) g.reset();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace kova
