// Hand-off between event loops: how calls reach the connection's loop and
// how their completions come back to the loops that started them, in
// batches, without a lock.
//
// MpscStack is an intrusive Treiber stack: any thread pushes, one consumer
// takes everything at once (oldest first). A push that finds the stack empty
// is told so, and only that push wakes the consumer: one wake-up per batch.
//
// Inbox is the completion queue of one loop (an Asio service of its
// io_context, made on first use). The connection's loop gathers the
// completions of one round per destination and hands each destination its
// chain with one push; the destination runs them, in order, in one handler.
#ifndef KOVA_BACKEND_HANDOFF_H_
#define KOVA_BACKEND_HANDOFF_H_

#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace kova::backend {

// `Next` is the member that links nodes while they are in this stack.
template <typename T, T* T::*Next>
class MpscStack {
 public:
  // Pushes a chain linked newest to oldest through Next (see Chain); the
  // consumer takes it oldest first. Returns true when the stack was empty.
  bool PushChain(T* newest, T* oldest) {
    T* head = head_.load(std::memory_order_relaxed);
    do {
      oldest->*Next = head;
    } while (!head_.compare_exchange_weak(head, newest, std::memory_order_release, std::memory_order_relaxed));
    return head == nullptr;
  }
  bool Push(T* node) { return PushChain(node, node); }

  // Everything pushed so far, oldest first, linked through Next (the last
  // node's Next is nullptr). The caller owns the nodes.
  T* TakeAll() {
    T* lifo = head_.exchange(nullptr, std::memory_order_acquire);
    T* fifo = nullptr;
    while (lifo != nullptr) {
      T* next = lifo->*Next;
      lifo->*Next = fifo;
      fifo = lifo;
      lifo = next;
    }
    return fifo;
  }

  bool empty() const { return head_.load(std::memory_order_acquire) == nullptr; }

 private:
  std::atomic<T*> head_{nullptr};  // the newest node
};

// A list built on one thread, oldest node first, handed over as a chain.
// Nodes are linked newest first (the order MpscStack keeps), so one push
// delivers the whole list in order.
template <typename T, T* T::*Next>
struct Chain {
  T* newest = nullptr;
  T* oldest = nullptr;
  void Append(T* node) {
    node->*Next = newest;
    newest = node;
    if (oldest == nullptr) oldest = node;
  }
  bool empty() const { return newest == nullptr; }
};

// The completions bound for one loop. `T` has a `T* T::*Next` link, a static
// `void Run(T*)` that runs (and releases) one completion on the loop, and a
// static `void Drop(T*)` that releases one that will not run (its loop is
// being destroyed).
// REQUIRES: the completions of one loop name its own executor (not a strand
// of it): they all run in the handler that the first of a batch posts.
template <typename T, T* T::*Next>
class Inbox : public boost::asio::execution_context::service {
 public:
  using key_type = Inbox;
  static inline boost::asio::execution_context::id id;

  explicit Inbox(boost::asio::execution_context& ctx) : service(ctx) {}
  ~Inbox() override { epoch_.fetch_add(1, std::memory_order_release); }

  // The inbox of the loop that `ex` runs on. Cached per thread (a loop's
  // calls are started from the loop itself): one compare, no lock. Any
  // inbox's end empties every cache, so a new loop at a dead one's address
  // is never taken for it.
  static Inbox& Of(const boost::asio::any_io_executor& ex) {
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    thread_local boost::asio::execution_context* cached_ctx = nullptr;
    thread_local Inbox* cached = nullptr;
    thread_local uint64_t cached_epoch = 0;
    uint64_t epoch = epoch_.load(std::memory_order_acquire);
    if (cached_ctx != &ctx || cached_epoch != epoch) {
      cached = &boost::asio::use_service<Inbox>(ctx);
      cached_ctx = &ctx;
      cached_epoch = epoch;
    }
    return *cached;
  }

  // Hands over a chain built with Chain::Append, all of it bound for the
  // loop of `ex`; wakes that loop only when its inbox was empty. Any thread.
  void Deliver(const Chain<T, Next>& chain, const boost::asio::any_io_executor& ex) {
    if (stack_.PushChain(chain.newest, chain.oldest)) boost::asio::post(ex, [this] { RunAll(); });
  }

 private:
  void shutdown() override {
    for (T* n = stack_.TakeAll(); n != nullptr;) {
      T* next = n->*Next;
      T::Drop(n);
      n = next;
    }
  }

  void RunAll() {
    for (T* n = stack_.TakeAll(); n != nullptr;) {
      T* next = n->*Next;
      T::Run(n);
      n = next;
    }
  }

  static inline std::atomic<uint64_t> epoch_{0};
  MpscStack<T, Next> stack_;
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_HANDOFF_H_
