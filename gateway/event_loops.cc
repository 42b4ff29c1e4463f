#include "gateway/event_loops.h"

#include <sched.h>

namespace kova {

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
  for (auto& l : loops_) threads_.emplace_back([io = l.get()] { io->run(); });
}

void EventLoops::Stop() {
  for (auto& g : guards_) g.reset();
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace kova
