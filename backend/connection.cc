// The backend connection: its states, the reconnect machinery, the queue of
// calls from other threads, and the calls' ends. The HTTP/2 session on each
// transport attempt is a Link (backend/link.cc).
//
// Everything below the public entry points runs on the owner loop. The
// connection holds the current link and the links draining after a GOAWAY.
#include "backend/connection.h"

#include <algorithm>
#include <list>
#include <vector>

#include <boost/asio/post.hpp>

#include "backend/dial.h"
#include "backend/link.h"
#include "backend/protocol.h"
#include "base/host_port.h"
#include "base/text.h"
#include "log/rpc_log.h"

namespace kova::backend {

namespace asio = boost::asio;

// Runs unary calls over a connection that replaces its own links, with the state kept on one owner
// loop. StartUnary fills a CallState on the caller's thread and hands it to Dispatch, directly or
// through the request inbox; Dispatch submits it to the link, parks it in the waiting list or ends
// it. Finish gathers ended calls, and EndRound passes them to the callers' loops, where
// RunCompletion reads the reply and invokes the callback. Link callbacks and timers drive the
// state: an attempt becomes ready, fails into back-off, or gives way to a new link while the old
// one drains. Shutdown overrides all of this, so the link callbacks check its flag before they
// start another attempt.
const char* ConnectivityStateName(ConnectivityState s) {
  switch (s) {
    case ConnectivityState::kIdle: return "IDLE";
    case ConnectivityState::kConnecting: return "CONNECTING";
    case ConnectivityState::kReady: return "READY";
    case ConnectivityState::kTransientFailure: return "TRANSIENT_FAILURE";
    case ConnectivityState::kShutdown: return "SHUTDOWN";
  }
  return "?";
}

namespace {
// Used by the refusal in StartUnary, by RunQueued, by Dispatch and by Shutdown, so a call sees the
// same text whichever stage it had reached at the close.
const char kClosingText[] = "grpc: the client connection is closing";
const char kTransportClosing[] = "transport is closing";
}  // namespace

// Shared ownership keeps this object alive for work under way: posted handlers capture
// shared_from_this(), while calls and their deadline timers hold weak references and so do not
// prolong its life.
class ConnectionImpl final : public std::enable_shared_from_this<ConnectionImpl>, public Link::Owner {
 public:
  ConnectionImpl(asio::io_context& owner, Target target, Env* env, std::unique_ptr<Env> own_env,
                 ProxyEnvironment proxy, uint32_t first_stream_id);
  ~ConnectionImpl();

  // Any thread.
  void Enqueue(std::shared_ptr<CallState> call);
  void PostCancel(std::shared_ptr<CallState> call);
  void PostShutdown();
  void PostStart();

  // Owner loop.
  // Sends the call, or makes it wait for a ready link, or ends it.
  void Dispatch(std::shared_ptr<CallState> call) override;
  void Finish(CallState* call, Status status) override;
  void LinkReady(Link* link) override;
  void LinkSettings(Link* link) override;
  void LinkGoaway(Link* link) override;
  void LinkExhausted(Link* link) override;
  void LinkDown(Link* link, const std::string& attempt_error) override;
  void LinkIdle(Link* link) override;
  // dns targets: look the name up again every 30 minutes while connected.
  void ArmRefresh();
  void Refresh();

  asio::io_context& owner() { return owner_; }
  Env& env() override { return *env_; }
  void EndRoundLater() override;
  const std::string& authority() const override { return target_.authority; }
  MethodHeads& heads() { return heads_; }
  const Target& target() const { return target_; }
  uint32_t first_stream_id() const override { return first_stream_id_; }
  // Copy of state_ for readers on other threads. SetState writes both, so change the state through
  // it or Connection::state() goes stale.
  std::atomic<ConnectivityState> published_{ConnectivityState::kIdle};

 private:
  void StartAttempt();
  void AttemptTimedOut();
  void Shutdown();
  void SetState(ConnectivityState s) {
    state_ = s;
    published_.store(s, std::memory_order_release);
  }
  void FailWaiting(const Status& status);
  void Retire(Link* link);
  void EndRound();

  asio::io_context& owner_;
  const Target target_;
  // Must stay declared before env_, whose initializer falls back to own_env_.get() when the caller
  // passed no environment. It stays null when the caller supplied one.
  std::unique_ptr<Env> own_env_;
  Env* env_;
  const ProxyEnvironment proxy_;
  const uint32_t first_stream_id_;

  RequestInbox& inbound_;  // the owner loop's: calls from other threads
  // Any thread. Outlives the links, whose streams point into it.
  MethodHeads heads_;

  // Owner loop only.
  ConnectivityState state_ = ConnectivityState::kIdle;
  // Null while waiting out a back-off and after shutdown. Dispatch dereferences it unchecked in
  // kReady, so a handler that gives up the current link must also move the state out of kReady.
  std::unique_ptr<Link> link_;                  // the current attempt or ready link
  std::vector<std::unique_ptr<Link>> draining_;  // after GOAWAY, until their streams end
  // Calls parked until a link is ready. Each stores its own iterator, so Finish can unlink it from
  // the middle without a search.
  std::list<std::shared_ptr<CallState>> waiting_;
  // Failed attempts in a row, which is the exponent of the back-off. Reset when settings arrive,
  // not when the link merely becomes ready.
  int retries_ = 0;
  // Together with attempt_delay_ this fixes when the next attempt may begin: the delay counts from
  // the start of an attempt, not from its failure.
  TimePoint attempt_start_{};
  std::chrono::nanoseconds attempt_delay_{};
  // The callbacks of these timers capture a bare this, which relies on the connection owning them.
  // They are declared after own_env_, so they are destroyed before the environment that made them.
  std::unique_ptr<Timer> backoff_timer_, attempt_timer_, refresh_timer_;
  std::string last_error_;
  bool shutdown_ = false;
  // Completions of this round, by destination loop.
  struct Outbound {
    // The key of the batch: calls with the same inbox share one entry, and the executor of the
    // first of them serves the whole batch.
    CompletionInbox* inbox;
    asio::any_io_executor executor;
    CompletionChain chain;
  };
  std::vector<Outbound> completions_;
  // One handler ends the round: it hands over the completions and flushes
  // the links that have something to write.
  bool round_posted_ = false;
};

// ---------------------------------------------------------------------------
// ConnectionImpl

ConnectionImpl::ConnectionImpl(asio::io_context& owner, Target target, Env* env, std::unique_ptr<Env> own_env,
                               ProxyEnvironment proxy, uint32_t first_stream_id)
    : owner_(owner),
      target_(std::move(target)),
      own_env_(std::move(own_env)),
      env_(env != nullptr ? env : own_env_.get()),
      proxy_(std::move(proxy)),
      first_stream_id_(first_stream_id),
      inbound_(RequestInbox::Of(owner.get_executor())),
      heads_(target_.authority) {}

// Links close their transports; pending calls were finished by Shutdown.
ConnectionImpl::~ConnectionImpl() = default;

// Called after construction, because shared_from_this() does not work inside the constructor. If
// the shutdown has already run, no attempt is started.
void ConnectionImpl::PostStart() {
  asio::post(owner_, [self = shared_from_this()] {
    if (!self->shutdown_) self->StartAttempt();
  });
}

// The chain carries bare pointers, so the call holds a reference to itself in queued_self while it
// travels. RunQueued or DropQueued must take that reference away again, or the call would never be
// freed.
void ConnectionImpl::Enqueue(std::shared_ptr<CallState> call) {
  CallState* raw = call.get();
  raw->queued_self = std::move(call);
  // The owner takes it in its next round; it is woken only if asleep.
  RequestChain one;
  one.Append(raw);
  inbound_.Deliver(one, owner_.get_executor());
}

void CallState::RunQueued(CallState* call) {
  // The owner loop runs a round's calls in order; the link writes them all
  // at the round's end.
  std::shared_ptr<CallState> self = std::move(call->queued_self);
  if (auto conn = self->conn.lock()) {
    conn->Dispatch(std::move(self));
    return;
  }
  // The connection went while the call was on its way.
  CallResult r;
  r.status = CanceledError(kClosingText);
  asio::post(self->completion, [done = std::move(self->done), r = std::move(r)]() mutable { done(std::move(r)); });
}

// For a queued call that will not be run. Clearing the self-reference may free the call, so it
// must not be touched afterwards.
void CallState::DropQueued(CallState* call) { call->queued_self.reset(); }

void ConnectionImpl::Dispatch(std::shared_ptr<CallState> call) {
  // A cancel posted from another thread can overtake the call in the inbox and finish it first;
  // the call then arrives here already ended.
  if (call->finished) return;
  // The opposite order: Cancel has set the flag but its posted handler has not run yet. Ending the
  // call here keeps it from being sent.
  if (call->cancel_requested.load(std::memory_order_acquire)) {
    Finish(call.get(), CanceledError("context canceled"));
    return;
  }
  if (shutdown_) {
    Finish(call.get(), CanceledError(kClosingText));
    return;
  }
  // The same call can pass through here twice, for instance when LinkReady dispatches it again, so
  // an existing timer is kept. A deadline already reached ends the call without arming one.
  if (call->deadline && !call->timer) {
    if (*call->deadline <= env_->clock().Now()) {
      Finish(call.get(), DeadlineExceededError("context deadline exceeded"));
      return;
    }
    call->timer = env_->clock().NewTimer();
    // The call owns this timer, so a strong reference in the callback would form a cycle. Locking
    // both also keeps the call alive while Finish destroys the timer.
    call->timer->Arm(*call->deadline, [weak = weak_from_this(), c = std::weak_ptr<CallState>(call)] {
      auto self = weak.lock();
      auto call = c.lock();
      if (self && call) self->Finish(call.get(), DeadlineExceededError("context deadline exceeded"));
    });
  }
  switch (state_) {
    case ConnectivityState::kReady:
      link_->Submit(std::move(call));
      return;
    case ConnectivityState::kTransientFailure:
      Finish(call.get(), UnavailableError("all SubConns are in TransientFailure, latest connection error: " +
                                          last_error_));
      return;
    case ConnectivityState::kShutdown:
      Finish(call.get(), CanceledError(kClosingText));
      return;
    case ConnectivityState::kIdle:
    case ConnectivityState::kConnecting:
      // The pointer is copied, not moved, since the next two lines still use the call. Those lines
      // record its place so that a deadline or cancel can remove it from the list.
      waiting_.push_back(call);
      call->waiting = true;
      call->waiting_it = std::prev(waiting_.end());
      return;
  }
}

// Ends a call once; later attempts return at the flag. The flag is set before anything else so
// that a nested Finish, for example out of the link's Reset, does nothing.
void ConnectionImpl::Finish(CallState* call, Status status) {
  if (call->finished) return;
  call->finished = true;
  if (call->timer) {
    call->timer->Cancel();
    call->timer.reset();
  }
  // The waiting list may hold the last reference. Without this copy the erase could free the call,
  // which is still used below.
  std::shared_ptr<CallState> keep;
  if (call->waiting) {
    keep = *call->waiting_it;
    waiting_.erase(call->waiting_it);
    call->waiting = false;
  }
  if (call->link != nullptr) call->link->Reset(call);
  // The reply's metadata, and the status its trailers carry, are read on
  // the caller's loop (RunCompletion): what they are made of is allocated
  // and freed there.
  CallResult& result = call->result;
  result.status = std::move(status);
  // The batch links calls by bare pointer, so the call owns itself until RunCompletion or
  // DropCompletion takes this reference.
  call->completion_self = call->shared_from_this();
  // Gathered per destination loop; the round's end hands each its batch.
  auto it = std::find_if(completions_.begin(), completions_.end(),
                         [&](const Outbound& o) { return o.inbox == call->inbox; });
  // If three calls from one loop and two from another end in the same round, two entries result,
  // with chains of three and two, and EndRound makes two deliveries instead of five.
  if (it == completions_.end()) it = completions_.insert(completions_.end(), Outbound{call->inbox, call->completion, {}});
  it->chain.Append(call);
  EndRoundLater();
}

// Merges the requests of a round: ten calls finished in one handler post a single EndRound. The
// captured reference keeps the connection alive until the gathered completions are handed over.
void ConnectionImpl::EndRoundLater() {
  if (round_posted_) return;
  round_posted_ = true;
  asio::post(owner_, [self = shared_from_this()] { self->EndRound(); });
}

void ConnectionImpl::EndRound() {
  // Cleared before any work, so a call that finishes during the flushes below posts a new round
  // rather than sitting in completions_ with no handler to deliver it.
  round_posted_ = false;
  // The completions first: their loops render while the requests are written.
  for (Outbound& o : completions_) o.inbox->Deliver(o.chain, o.executor);
  completions_.clear();
  // A flush may end a link (and move or retire links); a retired link is
  // deleted only by a later handler, and a dead one writes nothing.
  Link* current = link_.get();
  if (draining_.empty()) {
    if (current != nullptr) current->EndRound();
    return;
  }
  // The pointers are copied first because a flush can add to or erase from draining_, which would
  // invalidate a loop over the vector itself.
  std::vector<Link*> links;
  if (current != nullptr) links.push_back(current);
  for (auto& l : draining_) links.push_back(l.get());
  for (Link* l : links) l->EndRound();
}

// Runs on the caller's loop. Moving completion_self into a local breaks the self-reference yet
// keeps the call alive until the callback has returned.
void CallState::RunCompletion(CallState* call) {
  std::shared_ptr<CallState> self = std::move(call->completion_self);
  std::function<void(CallResult)> done = std::move(call->done);
  call->ReadReply();
  done(std::move(call->result));
}

// Starts from the status Finish stored. When trailers arrived, the status read from them, or the
// error from reading them, replaces it; without trailers the stored status stands.
void CallState::ReadReply() {
  CallResult& result = this->result;
  if (result.status.ok()) result.reply = reader.TakeMessage();
  // Both metadata blocks lie in the same received fields: headers from 0 up to header_end,
  // trailers from trailers_at to the end. A header_end of 0 leaves the header metadata empty.
  if (header_end > 0) result.header = ReadHeaderBlock(received, 0, header_end, true, false).metadata;
  if (!got_trailers) return;
  ReplyHeaders r = ReadHeaderBlock(received, trailers_at, received.size(), trailers_first, true);
  Status status;
  if (!r.error.ok()) {
    status = std::move(r.error);
  } else {
    result.trailer = std::move(r.metadata);
    status = std::move(r.status);
    // An OK status in the trailers is not enough, as a unary call needs its one message. With OK
    // but no complete message the call becomes an internal error, worded by whether part of a
    // message had come.
    if (status.ok() && !reader.complete()) {
      status = InternalError(
          reader.partial() ? "grpc: reply message cut short by the end of the stream"
                           : "cardinality violation: received no response message from non-server-streaming RPC");
    }
  }
  // Drops a message taken above when the trailers turn out to carry an error, so a reply
  // accompanies only an OK status.
  if (!status.ok()) result.reply = SharedBytes();
  result.status = std::move(status);
}

// Discards a completion without invoking its callback. The callback is destroyed first and the
// call's self-reference last, in reverse order of declaration.
void CallState::DropCompletion(CallState* call) {
  std::shared_ptr<CallState> self = std::move(call->completion_self);
  std::function<void(CallResult)> done = std::move(call->done);
}

void ConnectionImpl::PostCancel(std::shared_ptr<CallState> call) {
  asio::post(owner_, [self = shared_from_this(), call = std::move(call)] {
    self->Finish(call.get(), CanceledError("context canceled"));
  });
}

void ConnectionImpl::PostShutdown() {
  asio::post(owner_, [self = shared_from_this()] { self->Shutdown(); });
}

// Begins one attempt and makes a new link_. The previous link must already have been moved to
// draining_ or retired, since assigning link_ would delete it at once, perhaps inside its own
// callback.
void ConnectionImpl::StartAttempt() {
  SetState(ConnectivityState::kConnecting);
  attempt_start_ = env_->clock().Now();
  // The delay is drawn now though it is used only if the attempt fails. With retries_ at 2 the
  // base is 1.6 x 1.6 = 2.56 s, and the jitter makes it between about 2.05 and 3.07 s.
  attempt_delay_ = BackoffDelay(retries_, [this] { return env_->Random(); });
  if (!attempt_timer_) attempt_timer_ = env_->clock().NewTimer();
  attempt_timer_->Arm(attempt_start_ + AttemptTimeout(attempt_delay_), [this] { AttemptTimedOut(); });

  std::string host, port, error;
  if (!SplitHostPort(target_.address, &host, &port, &error)) {
    // This link is never started. It exists so that an unreadable address takes the ordinary
    // failure path in LinkDown, with its logging, failed waiters and back-off.
    link_ = std::make_unique<Link>(this, std::nullopt, target_.address, "");
    LinkDown(link_.get(), "connection error: desc = " +
                              QuoteText("transport: Error while dialing dial tcp: " + error));
    return;
  }
  link_ = std::make_unique<Link>(this, ProxyFor(proxy_, host, port), host, port);
  link_->Start();
}

// The timer runs on after LinkReady and is stopped by LinkSettings. A link ready after 3 s that
// has no settings by 20 s is therefore still torn down, with the preface text instead of the dial
// text.
void ConnectionImpl::AttemptTimedOut() {
  if (!link_ || link_->settings_received()) return;
  std::string why = link_->ready() ? "transport: error reading server preface: timed out"
                                   : "transport: Error while dialing dial tcp " + link_->address() +
                                         ": i/o timeout";
  LinkDown(link_.get(), "connection error: desc = " + QuoteText(why));
}

void ConnectionImpl::FailWaiting(const Status& status) {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) {
    // The node now belongs to the local list, so the mark is cleared to stop Finish from erasing
    // it through waiting_.
    call->waiting = false;
    Finish(call.get(), status);
  }
}

void ConnectionImpl::Retire(Link* link) {
  // Deleted from a fresh handler: we may be inside one of its callbacks.
  std::unique_ptr<Link> owned;
  if (link_.get() == link) {
    owned = std::move(link_);
  } else {
    for (auto it = draining_.begin(); it != draining_.end(); ++it) {
      if (it->get() == link) {
        owned = std::move(*it);
        draining_.erase(it);
        break;
      }
    }
  }
  if (owned) {
    // The posted handler has an empty body; destroying it releases the last reference and deletes
    // the link. Until then a caller's bare pointer stays valid, for the rest of the current
    // handler.
    std::shared_ptr<Link> doomed(owned.release());
    asio::post(owner_, [doomed] {});
  }
}

void ConnectionImpl::ArmRefresh() {
  if (!target_.dns || shutdown_) return;
  if (!refresh_timer_) refresh_timer_ = env_->clock().NewTimer();
  refresh_timer_->Arm(env_->clock().Now() + std::chrono::minutes(30), [this] { Refresh(); });
}

void ConnectionImpl::Refresh() {
  if (shutdown_ || state_ != ConnectivityState::kReady || !link_) return;
  Link* link = link_.get();
  env_->Resolve(link->host(), link->port(),
                [weak = weak_from_this(), link](std::vector<std::string> addresses, std::string error) {
                  auto self = weak.lock();
                  // The link may be gone by the time the lookup answers, so its pointer is
                  // compared with link_ before it is dereferenced.
                  if (!self || self->shutdown_ || self->link_.get() != link) return;
                  std::string peer = link->remote_address();
                  if (!error.empty()) {
                    rpclog::Error("[transport] failed to resolve the backend address %s:%s: %s",
                                  link->host().c_str(), link->port().c_str(), error.c_str());
                  } else if (!addresses.empty() && !peer.empty() &&
                             std::find(addresses.begin(), addresses.end(), peer) == addresses.end()) {
                    // The name no longer leads here: move over, letting calls in flight finish.
                    self->LinkExhausted(link);
                    return;
                  }
                  // Reached when the lookup failed, gave no addresses, still lists the peer, or
                  // the peer is unknown: the link stays and the next check is scheduled. After a
                  // move, LinkReady arms the timer for the new link instead.
                  self->ArmRefresh();
                });
}

void ConnectionImpl::LinkReady(Link* link) {
  if (link != link_.get() || shutdown_) return;
  SetState(ConnectivityState::kReady);
  ArmRefresh();
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) {
    call->waiting = false;
    if (call->finished) continue;
    // Checked for each call, because a Submit may call back and replace the link partway through
    // the list. The remaining calls then go through Dispatch, which parks them in the emptied
    // waiting_ if a new attempt is under way.
    if (state_ != ConnectivityState::kReady) {
      Dispatch(std::move(call));
    } else {
      link_->Submit(std::move(call));
    }
  }
}

// Settings from the peer mark the attempt as successful: the back-off starts over and the attempt
// deadline is lifted.
void ConnectionImpl::LinkSettings(Link* link) {
  if (link != link_.get()) return;
  retries_ = 0;
  if (attempt_timer_) attempt_timer_->Cancel();
}

void ConnectionImpl::LinkExhausted(Link* link) {
  if (link != link_.get() || shutdown_) return;
  link->set_retiring();
  // Moved out before StartAttempt assigns link_, so the old link survives to finish its streams.
  draining_.push_back(std::move(link_));
  retries_ = 0;
  SetState(ConnectivityState::kTransientFailure);
  StartAttempt();
  // A link with no streams left has none whose end could report it idle later, so its removal is
  // started here.
  if (link->idle()) LinkIdle(link);
}

void ConnectionImpl::LinkGoaway(Link* link) {
  if (link != link_.get() || shutdown_) return;
  link->set_retiring();
  // New calls go to a fresh connection; the old one finishes what it has.
  draining_.push_back(std::move(link_));
  // A GOAWAY that comes before the settings leaves the count alone, so a later failure continues
  // the back-off from where it stood.
  if (link->settings_received()) retries_ = 0;
  SetState(ConnectivityState::kTransientFailure);
  StartAttempt();
  if (link->idle()) LinkIdle(link);
}

// An idle current link is kept. A draining one is closed from a later handler, which looks it up
// again by pointer and rechecks that it is idle, since it may have been retired meanwhile.
void ConnectionImpl::LinkIdle(Link* link) {
  if (link == link_.get()) return;
  asio::post(owner_, [self = shared_from_this(), link] {
    for (auto& l : self->draining_) {
      if (l.get() == link && l->idle()) {
        l->Kill(UnavailableError(kTransportClosing));
        self->Retire(link);
        return;
      }
    }
  });
}

void ConnectionImpl::LinkDown(Link* link, const std::string& attempt_error) {
  if (link->dead()) return;
  // Both facts are read before Kill and Retire, because Retire empties link_ and the comparison
  // would then fail. The loss of a draining link ends here without touching the state.
  bool current = link == link_.get();
  bool had_settings = link->settings_received();
  link->Kill(UnavailableError(kTransportClosing));
  Retire(link);
  if (!current || shutdown_) return;
  if (attempt_timer_) attempt_timer_->Cancel();
  if (had_settings) {
    // A good connection was lost: reconnect at once from retry 0.
    retries_ = 0;
    SetState(ConnectivityState::kTransientFailure);
    StartAttempt();
    return;
  }
  // Kept beyond this failure: Dispatch quotes it to calls that arrive during the back-off.
  last_error_ = attempt_error;
  if (rpclog::enabled(rpclog::Severity::kWarning)) {
    rpclog::Warning("[core] connection attempt to %s failed (retry %d): %s", target_.address.c_str(), retries_,
                    last_error_.c_str());
  }
  SetState(ConnectivityState::kTransientFailure);
  FailWaiting(UnavailableError("all SubConns are in TransientFailure, latest connection error: " + last_error_));
  if (!backoff_timer_) backoff_timer_ = env_->clock().NewTimer();
  // For a first attempt with a delay of 1 s that fails after 0.3 s, the next starts 0.7 s later.
  // If it fails by its 20 s timeout, that moment has passed and the timer fires at once.
  backoff_timer_->Arm(attempt_start_ + attempt_delay_, [this] {
    if (shutdown_) return;
    ++retries_;
    StartAttempt();
  });
}

void ConnectionImpl::Shutdown() {
  if (shutdown_) return;
  // Set before the links are killed, so callbacks they trigger find the flag and do not start a
  // new attempt.
  shutdown_ = true;
  SetState(ConnectivityState::kShutdown);
  if (backoff_timer_) backoff_timer_->Cancel();
  if (attempt_timer_) attempt_timer_->Cancel();
  if (refresh_timer_) refresh_timer_->Cancel();
  Status closing = CanceledError(kClosingText);
  FailWaiting(closing);
  if (link_) {
    link_->Kill(closing);
    Retire(link_.get());
  }
  while (!draining_.empty()) {
    Link* l = draining_.back().get();
    l->Kill(closing);
    // Retire also removes the link from draining_, which is what lets this loop end.
    Retire(l);
  }
}

// ---------------------------------------------------------------------------
// Public surface

void Call::Cancel() {
  // The flag is set before the handler is posted, so a call still on its way to the owner is
  // caught in Dispatch. Repeated cancels stop here.
  if (state_->cancel_requested.exchange(true, std::memory_order_acq_rel)) return;
  if (auto conn = state_->conn.lock()) conn->PostCancel(state_);
}

StatusOr<std::shared_ptr<Connection>> Connection::Open(asio::io_context& owner, std::string endpoint,
                                                       DialOptions opts) {
  if (!opts.plaintext) {
    return UnavailableError(
        "grpc: no transport security set (plaintext is the only transport this client offers)");
  }
  StatusOr<Target> target = ParseTarget(endpoint);
  if (!target.ok()) return target.status();
  std::unique_ptr<Env> own_env;
  if (opts.env == nullptr) own_env = NewAsioEnv(owner);
  ProxyEnvironment proxy = opts.proxy ? *opts.proxy : ProxyEnvironment::FromProcess();
  // The stream id is made odd, as HTTP/2 requires of clients: 4 becomes 5, and 7 stays 7.
  auto impl = std::make_shared<ConnectionImpl>(owner, std::move(target).value(), opts.env, std::move(own_env),
                                               std::move(proxy), opts.first_stream_id | 1);
  impl->PostStart();
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

// The implementation outlives this handle, since the posted shutdown holds its own reference until
// it has run.
Connection::~Connection() { Close(); }

std::shared_ptr<Call> Connection::StartUnary(std::string_view full_method, std::string request_wire,
                                             CallOptions options, asio::any_io_executor completion,
                                             std::function<void(CallResult)> done) {
  auto state = std::make_shared<CallState>();
  auto call = std::make_shared<Call>(state);
  // An early exit only. A Close that lands just after this check is caught by shutdown_ in
  // Dispatch, with the same status.
  if (closed_.load(std::memory_order_acquire)) {
    CallResult r;
    r.status = CanceledError(kClosingText);
    asio::post(completion, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return call;
  }
  // Refused before the call is tied to the connection. The returned handle still works: its
  // connection reference is empty, so Cancel just sets the flag.
  if (Status s = CheckRequestSize(request_wire.size()); !s.ok()) {
    CallResult r;
    r.status = std::move(s);
    asio::post(completion, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return call;
  }
  // Everything of the request but the time left is made here, on the
  // caller's loop: the connection's loop only frames and writes.
  if (const std::vector<HeaderField>* head = impl_->heads().Find(full_method)) {
    AppendMetadataFields(std::move(options.metadata), &state->fields);
    state->stream.fields = head;
    state->stream.extra = &state->fields;
    state->stream.fields_kept = true;  // the connection's heads outlive its links
  } else {
    state->fields = RequestHeaders(full_method, impl_->authority(), std::nullopt, std::move(options.metadata));
    state->stream.fields = &state->fields;
  }
  // The size is read here because the next line moves the request away.
  MessagePrefix(request_wire.size(), state->stream.prefix);
  state->request = std::move(request_wire);
  state->deadline = options.deadline;
  // The inbox and the local flag are derived from completion, so both must be set before it is
  // moved into the call.
  state->inbox = &CompletionInbox::Of(completion);
  state->local = &asio::query(completion, asio::execution::context) == &impl_->owner();
  state->completion = std::move(completion);
  state->done = std::move(done);
  // The last field filled in before the hand-off; after Enqueue the owner's thread may already be
  // working on the call.
  state->conn = impl_;
  if (impl_->owner().get_executor().running_in_this_thread()) {
    // The owner's own thread: no queue, no wake-up. Callers' code never runs
    // inside the connection's callbacks (completions are posted), so this
    // cannot re-enter the session.
    impl_->Dispatch(std::move(state));
  } else {
    impl_->Enqueue(std::move(state));
  }
  return call;
}

Status Connection::Close() {
  // The exchange lets one caller post the shutdown. It returns before the calls have ended; they
  // finish later on the owner loop.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return CanceledError(kClosingText);
  impl_->PostShutdown();
  return Status();
}

ConnectivityState Connection::state() const { return impl_->published_.load(std::memory_order_acquire); }

const std::string& Connection::authority() const { return impl_->target().authority; }

}  // namespace kova::backend
