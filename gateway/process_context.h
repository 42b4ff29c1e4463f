// ProcessContext: what start-up makes before it registers the backend
// services. It hands each backend connection the event loop that will own
// it, and keeps the closing tasks the registrations leave behind; Cancel()
// (or the destructor) runs them, last registered first, when serving ends.
//
// Used by the start-up thread only.
#ifndef KOVA_GATEWAY_PROCESS_CONTEXT_H_
#define KOVA_GATEWAY_PROCESS_CONTEXT_H_

#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gateway/event_loops.h"

namespace kova::gateway {

class ProcessContext {
 public:
  // `loops` must outlive the context.
  explicit ProcessContext(EventLoops& loops) : loops_(loops) {}
  ~ProcessContext() { Cancel(); }
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;

  // The loop for the next backend connection: successive connections go to
  // successive loops, so the two services' connections do not share one
  // where there are two cores. The first (the full node's service, which
  // carries most of the traffic) reads every reply for all the loops, so it
  // takes fewer client connections (EventLoops::Spare).
  boost::asio::io_context& NextConnectionLoop() {
    if (next_loop_ == 0) loops_.Spare(0);
    return loops_.loop(next_loop_++);
  }

  // Runs `task` when the context ends.
  void OnCancel(std::function<void()> task) { closers_.push_back(std::move(task)); }

  void Cancel() {
    while (!closers_.empty()) {
      std::function<void()> task = std::move(closers_.back());
      closers_.pop_back();
      task();
    }
  }

 private:
  EventLoops& loops_;
  size_t next_loop_ = 0;
  std::vector<std::function<void()>> closers_;
};

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_PROCESS_CONTEXT_H_
