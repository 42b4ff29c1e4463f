// Hand-off between event loops: how calls reach the connection's loop and
// how their completions come back to the loops that started them, in
// batches, without a lock.
//
// MpscStack is an intrusive Treiber stack: any thread pushes, one consumer
// takes everything at once (oldest first). A push that finds the stack empty
// is told so, and only that push wakes the consumer: one wake-up per batch.
//
// Inbox is a queue of work for one loop (an Asio service of its io_context,
// made on first use): calls bound for the connection's loop, completions
// bound back to the loops that started them. The connection's loop gathers
// the completions of one round per destination and hands each its chain with
// one push. LoopPoller lets a loop's runner poll its inboxes itself, so that
// while it is awake a hand-off is one push and nothing else.
#ifndef KOVA_BACKEND_HANDOFF_H_
#define KOVA_BACKEND_HANDOFF_H_

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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
  // The push and empty() are sequentially consistent: with the loop's
  // awake flag they decide who wakes whom (LoopPoller), and being operations
  // rather than fences, the thread sanitizer checks that too. On x86 they
  // cost what acquire and release cost.
  bool PushChain(T* newest, T* oldest) {
    T* head = head_.load(std::memory_order_relaxed);
    do {
      oldest->*Next = head;
    } while (!head_.compare_exchange_weak(head, newest, std::memory_order_seq_cst, std::memory_order_relaxed));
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

  bool empty() const { return head_.load(std::memory_order_seq_cst) == nullptr; }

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

// What a loop's runner polls itself, between its Asio handlers: the
// hand-off queues of the loop register here, and while the runner is awake
// and polling, a producer that finds a queue empty pushes and is done (no
// lock, no system call). Only a loop about to sleep in epoll is posted to,
// which takes Asio's lock and wakes it. A loop run by plain
// io_context::run() is never marked awake, so every batch posts to it:
// correct, only dearer.
class LoopPoller : public boost::asio::execution_context::service {
 public:
  class Queue {
   public:
    // Runs what is queued; true when there was anything. The loop's thread.
    virtual bool PollQueue() = 0;
    virtual bool QueueEmpty() const = 0;

   protected:
    ~Queue() = default;
  };

  using key_type = LoopPoller;
  static inline boost::asio::execution_context::id id;
  explicit LoopPoller(boost::asio::execution_context& ctx) : service(ctx) {}
  static LoopPoller& Of(boost::asio::execution_context& ctx) { return boost::asio::use_service<LoopPoller>(ctx); }

  // Any thread. REQUIRES: `q` lives as long as the context (a service of it).
  void Add(Queue* q) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = count_.load(std::memory_order_relaxed);
    if (n == kMaxQueues) std::abort();
    queues_[n] = q;
    count_.store(n + 1, std::memory_order_release);
  }

  // The runner (the loop's thread): polls every queue.
  bool Poll() {
    bool ran = false;
    size_t n = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) ran = queues_[i]->PollQueue() || ran;
    return ran;
  }
  // The runner is polling (it starts, or it has woken up).
  void Awake() { awake_.store(true, std::memory_order_seq_cst); }
  // The runner means to sleep: false when a queue filled meanwhile (then it
  // must not). Otherwise producers post from now on.
  bool MaySleep() {
    // Either a producer's push comes before this store in the single order
    // of these operations, and the check below sees its queue filled, or
    // it comes after, and the producer sees the flag down and posts.
    awake_.store(false, std::memory_order_seq_cst);
    size_t n = count_.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
      if (!queues_[i]->QueueEmpty()) {
        Awake();
        return false;
      }
    }
    return true;
  }

  // A producer that found a queue empty: must it post to wake the loop?
  bool MustWake() const {
    return !awake_.load(std::memory_order_seq_cst);
  }

 private:
  void shutdown() override {}
  static constexpr size_t kMaxQueues = 8;
  std::mutex mu_;  // Add only
  Queue* queues_[kMaxQueues] = {};
  std::atomic<size_t> count_{0};
  std::atomic<bool> awake_{false};
};

// A queue of items bound for one loop, run there in order: `Run(T*)` runs
// (and releases) one item on the loop, `Drop(T*)` releases one that will not
// run (its loop is being destroyed). `T` links through `Next`.
// REQUIRES: the executors given to Deliver are the loop's own (not strands
// of it): a batch runs in one go.
template <typename T, T* T::*Next, void (*Run)(T*), void (*Drop)(T*)>
class Inbox : public boost::asio::execution_context::service, public LoopPoller::Queue {
 public:
  using key_type = Inbox;
  static inline boost::asio::execution_context::id id;

  explicit Inbox(boost::asio::execution_context& ctx) : service(ctx), poller_(LoopPoller::Of(ctx)) {
    poller_.Add(this);
  }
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
  // loop of `ex`. Any thread. The loop is woken (a post) only when its
  // inbox was empty and it is not polling.
  void Deliver(const Chain<T, Next>& chain, const boost::asio::any_io_executor& ex) {
    if (stack_.PushChain(chain.newest, chain.oldest) && poller_.MustWake()) {
      boost::asio::post(ex, [this] { RunAll(); });
    }
  }

  bool PollQueue() override { return RunAll(); }
  bool QueueEmpty() const override { return stack_.empty(); }

 private:
  void shutdown() override {
    for (T* n = stack_.TakeAll(); n != nullptr;) {
      T* next = n->*Next;
      Drop(n);
      n = next;
    }
  }

  bool RunAll() {
    T* n = stack_.TakeAll();
    bool any = n != nullptr;
    while (n != nullptr) {
      T* next = n->*Next;
      Run(n);
      n = next;
    }
    return any;
  }

  static inline std::atomic<uint64_t> epoch_{0};
  LoopPoller& poller_;
  MpscStack<T, Next> stack_;
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_HANDOFF_H_
