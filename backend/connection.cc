// The backend connection: reconnect machinery, the HTTP/2 session on
// nghttp2 (every nghttp2 callback lives in this file), and the calls.
//
// Everything below the public entry points runs on the owner loop. A Link is
// one transport attempt (dial, optional CONNECT, HTTP/2 session); the
// connection holds the current link and the links draining after a GOAWAY.
#include "backend/connection.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <unordered_map>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/post.hpp>

#include "backend/dial.h"
#include "backend/wire.h"
#include "log/rpc_log.h"
#include "base/text.h"

namespace kova::backend {

namespace asio = boost::asio;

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
const char kClosingText[] = "grpc: the client connection is closing";
const char kTransportClosing[] = "transport is closing";
}  // namespace

class Link;

struct CallState {
  // Fixed at start.
  std::string path;
  std::string framed;  // prefix + request message
  Metadata metadata;
  std::optional<TimePoint> deadline;
  asio::any_io_executor completion;
  std::function<void(CallResult)> done;
  std::weak_ptr<ConnectionImpl> conn;
  asio::io_context* owner = nullptr;

  // The inbound queue (any thread pushes, the owner pops).
  CallState* next = nullptr;
  std::shared_ptr<CallState> queued_self;
  std::atomic<bool> cancel_requested{false};

  // Owner loop only.
  bool finished = false;
  bool retried = false;       // already resubmitted once after a refused stream
  bool waiting = false;
  std::list<std::shared_ptr<CallState>>::iterator waiting_it;
  Link* link = nullptr;
  int32_t stream_id = -1;
  bool remote_closed = false;
  std::optional<uint32_t> rst;  // the backend's RST_STREAM code
  size_t sent = 0;
  bool got_first_block = false;
  std::vector<HeaderField> block;
  MessageReader reader;
  Metadata header, trailer;
  std::unique_ptr<Timer> timer;
};

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(asio::io_context& owner, Target target, Env* env, std::unique_ptr<Env> own_env,
                 ProxyEnvironment proxy, uint32_t first_stream_id);
  ~ConnectionImpl();

  // Any thread.
  void Enqueue(std::shared_ptr<CallState> call);
  // The owner loop's thread only.
  void DispatchHere(std::shared_ptr<CallState> call);
  void PostCancel(std::shared_ptr<CallState> call);
  void PostShutdown();
  void PostStart();

  // Owner loop.
  void Finish(CallState* call, Status status);
  void LinkReady(Link* link);
  void LinkSettings(Link* link);
  void LinkGoaway(Link* link);
  // The link can open no more streams: replace it as after a GOAWAY.
  void LinkExhausted(Link* link);
  void LinkDown(Link* link, const std::string& attempt_error);
  void LinkIdle(Link* link);
  // dns targets: look the name up again every 30 minutes while connected.
  void ArmRefresh();
  void Refresh();
  void Requeue(std::shared_ptr<CallState> call) { Dispatch(std::move(call)); }

  asio::io_context& owner() { return owner_; }
  Env& env() { return *env_; }
  // True while a batch of calls is being submitted; the batch flushes once.
  bool batching() const { return batching_; }
  const Target& target() const { return target_; }
  uint32_t first_stream_id() const { return first_stream_id_; }
  std::atomic<ConnectivityState> published_{ConnectivityState::kIdle};

 private:
  void Drain();
  void Dispatch(std::shared_ptr<CallState> call);
  void StartAttempt();
  void AttemptTimedOut();
  void Shutdown();
  void SetState(ConnectivityState s) {
    state_ = s;
    published_.store(s, std::memory_order_release);
  }
  void FailWaiting(const Status& status);
  void Retire(Link* link);

  asio::io_context& owner_;
  const Target target_;
  std::unique_ptr<Env> own_env_;
  Env* env_;
  const ProxyEnvironment proxy_;
  const uint32_t first_stream_id_;

  std::atomic<CallState*> queue_head_{nullptr};

  // Owner loop only.
  ConnectivityState state_ = ConnectivityState::kIdle;
  std::unique_ptr<Link> link_;                  // the current attempt or ready link
  std::vector<std::unique_ptr<Link>> draining_;  // after GOAWAY, until their streams end
  std::list<std::shared_ptr<CallState>> waiting_;
  int retries_ = 0;
  TimePoint attempt_start_{};
  std::chrono::nanoseconds attempt_delay_{};
  std::unique_ptr<Timer> backoff_timer_, attempt_timer_, refresh_timer_;
  std::string last_error_;
  bool shutdown_ = false;
  bool batching_ = false;
};

// One transport and its HTTP/2 session.
class Link {
 public:
  Link(ConnectionImpl* conn, std::optional<Proxy> proxy, std::string host, std::string port)
      : conn_(conn), proxy_(std::move(proxy)), host_(std::move(host)), port_(std::move(port)) {}
  ~Link() {
    if (transport_) transport_->Close();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start();
  void Submit(std::shared_ptr<CallState> call);
  void Flush();
  // Closes the transport and ends every unfinished stream's call with
  // `status`. Afterwards the link only waits to be deleted.
  void Kill(const Status& status);
  void Reset(CallState* call) {
    if (dead_ || session_ == nullptr || call->stream_id < 0 || call->remote_closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
    RequestFlush();
  }
  void Forget(CallState* call) {
    // The stream keeps its state entry until nghttp2 closes it.
    (void)call;
  }

  bool dead() const { return dead_; }
  bool ready() const { return ready_; }
  bool settings_received() const { return settings_received_; }
  bool idle() const { return streams_.empty(); }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }
  std::string remote_address() const { return transport_ ? transport_->RemoteAddress() : ""; }
  // Replaced (GOAWAY or stream ids used up): finishes its streams, takes no more.
  void set_retiring() { retiring_ = true; }
  std::string address() const {
    return host_.find(':') != std::string::npos ? "[" + host_ + "]:" + port_ : host_ + ":" + port_;
  }

 private:
  void OnConnected(const DialError& e);
  void OnData(const uint8_t* data, size_t len);
  void OnEnd(const std::string& error);
  void StartHttp2(std::string_view leftover);
  void Recv(const uint8_t* data, size_t len);
  void RequestFlush();
  void Fail(const std::string& why);
  CallState* StreamCall(int32_t stream_id) {
    auto it = streams_.find(stream_id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void OnHeaderBlock(CallState* call, bool end_stream);

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud);
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* ud);

  ConnectionImpl* conn_;
  std::optional<Proxy> proxy_;
  std::string host_, port_;
  std::shared_ptr<Transport> transport_;
  nghttp2_session* session_ = nullptr;
  bool dead_ = false;
  bool ready_ = false;
  bool settings_received_ = false;
  bool goaway_ = false;
  bool retiring_ = false;
  int32_t goaway_last_id_ = 0;
  bool in_proxy_handshake_ = false;
  std::string proxy_buf_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool in_recv_ = false;
  std::unordered_map<int32_t, std::shared_ptr<CallState>> streams_;
};

void Link::Start() {
  transport_ = conn_->env().NewTransport();
  const std::string& dial_host = proxy_ ? proxy_->host : host_;
  const std::string& dial_port = proxy_ ? proxy_->port : port_;
  transport_->Connect(dial_host, dial_port, [this](const DialError& e) { OnConnected(e); });
}

void Link::OnConnected(const DialError& e) {
  if (dead_) return;
  if (!e.text.empty()) {
    if (e.lookup_failed) {
      rpclog::Error("[transport] failed to resolve the backend address %s: %s", address().c_str(),
                    e.text.c_str());
    }
    conn_->LinkDown(this, "connection error: desc = " + GoQuote("transport: Error while dialing " + e.text));
    return;
  }
  transport_->StartReading([this](const uint8_t* d, size_t n) { OnData(d, n); },
                           [this](const std::string& err) { OnEnd(err); });
  if (proxy_) {
    in_proxy_handshake_ = true;
    transport_->Write(ConnectRequest(address(), *proxy_), [this](const std::string& err) {
      if (!dead_ && !err.empty()) Fail(err);
    });
    return;
  }
  StartHttp2({});
}

void Link::OnData(const uint8_t* data, size_t len) {
  if (dead_) return;
  if (!in_proxy_handshake_) {
    Recv(data, len);
    return;
  }
  proxy_buf_.append(reinterpret_cast<const char*>(data), len);
  size_t consumed = 0;
  auto answer = ReadConnectResponse(proxy_buf_, &consumed);
  if (!answer) return;
  if (!answer->ok()) {
    conn_->LinkDown(this,
                    "connection error: desc = " + GoQuote("transport: Error while dialing " + answer->message()));
    return;
  }
  in_proxy_handshake_ = false;
  std::string rest = proxy_buf_.substr(consumed);
  proxy_buf_.clear();
  StartHttp2(rest);
}

void Link::OnEnd(const std::string& error) {
  if (dead_) return;
  if (in_proxy_handshake_) {
    // A refusal whose body the close cuts short still names its status.
    size_t consumed = 0;
    auto answer = ReadConnectResponse(proxy_buf_, &consumed, /*ended=*/true);
    if (answer && !answer->ok()) {
      conn_->LinkDown(this, "connection error: desc = " +
                                GoQuote("transport: Error while dialing " + answer->message()));
      return;
    }
  }
  Fail(error);
}

void Link::Fail(const std::string& why) {
  if (dead_) return;
  std::string text = settings_received_ ? "connection error: desc = " + GoQuote("transport: " + why)
                                        : "connection error: desc = " +
                                              GoQuote("transport: error reading server preface: " + why);
  conn_->LinkDown(this, text);
}

void Link::StartHttp2(std::string_view leftover) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Link::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Link::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Link::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Link::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Link::OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // The reply rules (missing :status, trailers-only, content-type) are ours
  // to apply, so nghttp2 must hand over header blocks as they came.
  nghttp2_option_set_no_http_messaging(opt, 1);
  nghttp2_session_client_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (conn_->first_stream_id() != 1) nghttp2_session_set_next_stream_id(session_, conn_->first_stream_id());
  // The first SETTINGS announces the protocol defaults; the connection-level
  // window is widened afterwards so large replies on many streams keep flowing.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  Flush();
  if (!leftover.empty() && !dead_) Recv(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size());
}

void Link::Recv(const uint8_t* data, size_t len) {
  if (session_ == nullptr) return;
  in_recv_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, len);
  in_recv_ = false;
  if (dead_) return;
  if (rv < 0) {
    Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
    return;
  }
  Flush();
}

void Link::RequestFlush() {
  // Recv flushes when it returns, a batch when it ends; anything else
  // (calls started on the owner's own thread, resets from timers) is
  // gathered into one flush after the handlers now queued on the loop.
  if (in_recv_ || dead_ || conn_->batching() || flush_posted_) return;
  flush_posted_ = true;
  asio::post(conn_->owner(), [conn = conn_->shared_from_this(), this] {
    flush_posted_ = false;
    Flush();
  });
}

void Link::Flush() {
  if (dead_ || writing_ || session_ == nullptr) return;
  std::string out;
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out.empty()) {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
      Fail("http2: session ended");
    return;
  }
  writing_ = true;
  transport_->Write(std::move(out), [this](const std::string& err) {
    writing_ = false;
    if (dead_) return;
    if (!err.empty()) {
      Fail(err);
      return;
    }
    if (!ready_) {
      // The preface and SETTINGS are out: calls may flow.
      ready_ = true;
      conn_->LinkReady(this);
      if (dead_) return;
    }
    Flush();
  });
}

void Link::Submit(std::shared_ptr<CallState> call) {
  std::optional<std::chrono::nanoseconds> timeout;
  if (call->deadline) timeout = *call->deadline - conn_->env().clock().Now();
  std::vector<HeaderField> fields =
      RequestHeaders(call->path, conn_->target().authority, timeout, call->metadata);
  std::vector<nghttp2_nv> nva(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& f = fields[i];
    nva[i] = {reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()),
              f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &Link::ReadBody;
  call->sent = 0;
  call->remote_closed = false;
  call->rst.reset();
  call->got_first_block = false;
  call->block.clear();
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &body, call.get());
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
    conn_->LinkExhausted(this);
    conn_->Requeue(std::move(call));
    return;
  }
  if (id < 0) {
    conn_->Finish(call.get(), UnavailableError(std::string("transport: ") + nghttp2_strerror(id)));
    return;
  }
  call->link = this;
  call->stream_id = id;
  streams_.emplace(id, std::move(call));
  RequestFlush();
  // Stream ids are finite (2^31): a long-lived connection is replaced before
  // they run out, so calls never fail for it.
  if (nghttp2_session_get_next_stream_id(session_) > 0x7fffffffu) {
    conn_->LinkExhausted(this);
    // A batch ends by flushing the current link, which is no longer this one.
    if (!in_recv_) Flush();
  }
}

void Link::Kill(const Status& status) {
  if (dead_) return;
  dead_ = true;
  if (transport_) transport_->Close();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, call] : streams) {
    call->link = nullptr;
    conn_->Finish(call.get(), status);
  }
}

void Link::OnHeaderBlock(CallState* call, bool end_stream) {
  bool first = !call->got_first_block;
  ReplyHeaders r = ReadHeaderBlock(call->block, first, end_stream);
  call->block.clear();
  if (r.informational) return;
  call->got_first_block = true;
  if (!r.error.ok()) {
    conn_->Finish(call, std::move(r.error));
    return;
  }
  if (first && !end_stream) {
    call->header = std::move(r.metadata);
    call->reader.set_encoding(std::move(r.encoding));
    return;
  }
  if (!end_stream) return;  // a stray block between headers and trailers
  call->trailer = std::move(r.metadata);
  Status status = std::move(r.status);
  if (status.ok() && !call->reader.complete()) {
    status = InternalError(
        call->reader.partial()
            ? "grpc: reply message cut short by the end of the stream"
            : "cardinality violation: received no response message from non-server-streaming RPC");
  }
  conn_->Finish(call, std::move(status));
}

int Link::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Link*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (CallState* call = self->StreamCall(frame->hd.stream_id)) call->block.clear();
  return 0;
}

int Link::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* self = static_cast<Link*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = self->StreamCall(frame->hd.stream_id);
  if (call == nullptr || call->finished) return 0;
  call->block.push_back({std::string(reinterpret_cast<const char*>(name), namelen),
                         std::string(reinterpret_cast<const char*>(value), valuelen)});
  return 0;
}

int Link::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Link*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self->settings_received_) {
        self->settings_received_ = true;
        self->conn_->LinkSettings(self);
      }
      break;
    case NGHTTP2_GOAWAY:
      if (!self->goaway_) {
        self->goaway_ = true;
        self->goaway_last_id_ = frame->goaway.last_stream_id;
        self->conn_->LinkGoaway(self);
      }
      break;
    case NGHTTP2_HEADERS: {
      CallState* call = self->StreamCall(frame->hd.stream_id);
      if (call == nullptr) break;
      bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (end) call->remote_closed = true;
      if (!call->finished) self->OnHeaderBlock(call, end);
      break;
    }
    case NGHTTP2_RST_STREAM: {
      CallState* call = self->StreamCall(frame->hd.stream_id);
      if (call != nullptr) call->rst = frame->rst_stream.error_code;
      break;
    }
    case NGHTTP2_DATA: {
      CallState* call = self->StreamCall(frame->hd.stream_id);
      if (call != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) call->remote_closed = true;
      break;
    }
    default:
      break;
  }
  return 0;
}

int Link::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                      void* ud) {
  auto* self = static_cast<Link*>(ud);
  CallState* call = self->StreamCall(stream_id);
  if (call == nullptr || call->finished) return 0;
  if (!call->got_first_block) {
    self->conn_->Finish(call, InternalError("transport: received DATA before the reply's headers"));
    return 0;
  }
  Status s = call->reader.Feed(data, len);
  if (!s.ok()) self->conn_->Finish(call, std::move(s));
  return 0;
}

int Link::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud) {
  auto* self = static_cast<Link*>(ud);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<CallState> call = std::move(it->second);
  self->streams_.erase(it);
  call->link = nullptr;
  if (!call->finished) {
    if (error_code != NGHTTP2_NO_ERROR && self->goaway_ && stream_id > self->goaway_last_id_ &&
        !call->retried) {
      // Refused by a draining backend before it saw the call: send it again.
      call->retried = true;
      call->stream_id = -1;
      call->header.clear();
      call->trailer.clear();
      call->reader = MessageReader();
      self->conn_->Requeue(std::move(call));
    } else if (call->rst || error_code != NGHTTP2_NO_ERROR) {
      self->conn_->Finish(call.get(), RstStreamStatus(call->rst.value_or(error_code)));
    } else {
      self->conn_->Finish(call.get(), InternalError("server closed the stream without sending trailers"));
    }
  }
  if (self->retiring_ && self->streams_.empty()) self->conn_->LinkIdle(self);
  return 0;
}

ssize_t Link::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                       nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  size_t n = std::min(length, call->framed.size() - call->sent);
  if (n > 0) std::memcpy(buf, call->framed.data() + call->sent, n);
  call->sent += n;
  if (call->sent == call->framed.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------
// ConnectionImpl

ConnectionImpl::ConnectionImpl(asio::io_context& owner, Target target, Env* env, std::unique_ptr<Env> own_env,
                               ProxyEnvironment proxy, uint32_t first_stream_id)
    : owner_(owner),
      target_(std::move(target)),
      own_env_(std::move(own_env)),
      env_(env != nullptr ? env : own_env_.get()),
      proxy_(std::move(proxy)),
      first_stream_id_(first_stream_id) {}

ConnectionImpl::~ConnectionImpl() {
  // Links close their transports; pending calls were finished by Shutdown.
  for (CallState* c = queue_head_.exchange(nullptr); c != nullptr;) {
    CallState* next = c->next;
    c->queued_self.reset();
    c = next;
  }
}

void ConnectionImpl::PostStart() {
  asio::post(owner_, [self = shared_from_this()] {
    if (!self->shutdown_) self->StartAttempt();
  });
}

void ConnectionImpl::Enqueue(std::shared_ptr<CallState> call) {
  CallState* raw = call.get();
  raw->queued_self = std::move(call);
  CallState* head = queue_head_.load(std::memory_order_relaxed);
  do {
    raw->next = head;
  } while (!queue_head_.compare_exchange_weak(head, raw, std::memory_order_release, std::memory_order_relaxed));
  // Only the push onto an empty queue wakes the owner; a drain takes all.
  if (head == nullptr) asio::post(owner_, [self = shared_from_this()] { self->Drain(); });
}

void ConnectionImpl::DispatchHere(std::shared_ptr<CallState> call) {
  // The owner's own thread: no queue, no wake-up. Callers' code never runs
  // inside this file's callbacks (completions are posted), so this cannot
  // re-enter the session.
  Dispatch(std::move(call));
}

void ConnectionImpl::Drain() {
  CallState* list = queue_head_.exchange(nullptr, std::memory_order_acquire);
  CallState* fifo = nullptr;
  while (list != nullptr) {
    CallState* next = list->next;
    list->next = fifo;
    fifo = list;
    list = next;
  }
  batching_ = true;
  while (fifo != nullptr) {
    CallState* next = fifo->next;
    fifo->next = nullptr;
    Dispatch(std::move(fifo->queued_self));
    fifo = next;
  }
  batching_ = false;
  if (link_) link_->Flush();
}

void ConnectionImpl::Dispatch(std::shared_ptr<CallState> call) {
  if (call->finished) return;
  if (call->cancel_requested.load(std::memory_order_acquire)) {
    Finish(call.get(), CanceledError("context canceled"));
    return;
  }
  if (shutdown_) {
    Finish(call.get(), CanceledError(kClosingText));
    return;
  }
  if (call->deadline && !call->timer) {
    if (*call->deadline <= env_->clock().Now()) {
      Finish(call.get(), DeadlineExceededError("context deadline exceeded"));
      return;
    }
    call->timer = env_->clock().NewTimer();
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
      waiting_.push_back(call);
      call->waiting = true;
      call->waiting_it = std::prev(waiting_.end());
      return;
  }
}

void ConnectionImpl::Finish(CallState* call, Status status) {
  if (call->finished) return;
  call->finished = true;
  if (call->timer) {
    call->timer->Cancel();
    call->timer.reset();
  }
  std::shared_ptr<CallState> keep;
  if (call->waiting) {
    keep = *call->waiting_it;
    waiting_.erase(call->waiting_it);
    call->waiting = false;
  }
  if (call->link != nullptr) call->link->Reset(call);
  CallResult result;
  if (status.ok()) result.reply = std::move(call->reader.message());
  result.status = std::move(status);
  result.header = std::move(call->header);
  result.trailer = std::move(call->trailer);
  call->metadata.clear();
  asio::post(call->completion, [done = std::move(call->done), result = std::move(result)]() mutable {
    done(std::move(result));
  });
}

void ConnectionImpl::PostCancel(std::shared_ptr<CallState> call) {
  asio::post(owner_, [self = shared_from_this(), call = std::move(call)] {
    self->Finish(call.get(), CanceledError("context canceled"));
  });
}

void ConnectionImpl::PostShutdown() {
  asio::post(owner_, [self = shared_from_this()] { self->Shutdown(); });
}

void ConnectionImpl::StartAttempt() {
  SetState(ConnectivityState::kConnecting);
  attempt_start_ = env_->clock().Now();
  attempt_delay_ = BackoffDelay(retries_, [this] { return env_->Random(); });
  if (!attempt_timer_) attempt_timer_ = env_->clock().NewTimer();
  attempt_timer_->Arm(attempt_start_ + AttemptTimeout(attempt_delay_), [this] { AttemptTimedOut(); });

  std::string host, port, error;
  if (!SplitHostPort(target_.address, &host, &port, &error)) {
    link_ = std::make_unique<Link>(this, std::nullopt, target_.address, "");
    LinkDown(link_.get(), "connection error: desc = " +
                              GoQuote("transport: Error while dialing dial tcp: " + error));
    return;
  }
  link_ = std::make_unique<Link>(this, ProxyFor(proxy_, host, port), host, port);
  link_->Start();
}

void ConnectionImpl::AttemptTimedOut() {
  if (!link_ || link_->settings_received()) return;
  std::string why = link_->ready() ? "transport: error reading server preface: timed out"
                                   : "transport: Error while dialing dial tcp " + link_->address() +
                                         ": i/o timeout";
  LinkDown(link_.get(), "connection error: desc = " + GoQuote(why));
}

void ConnectionImpl::FailWaiting(const Status& status) {
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) {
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
    if (state_ != ConnectivityState::kReady) {
      Dispatch(std::move(call));
    } else {
      link_->Submit(std::move(call));
    }
  }
}

void ConnectionImpl::LinkSettings(Link* link) {
  if (link != link_.get()) return;
  retries_ = 0;
  if (attempt_timer_) attempt_timer_->Cancel();
}

void ConnectionImpl::LinkExhausted(Link* link) {
  if (link != link_.get() || shutdown_) return;
  link->set_retiring();
  draining_.push_back(std::move(link_));
  retries_ = 0;
  SetState(ConnectivityState::kTransientFailure);
  StartAttempt();
  if (link->idle()) LinkIdle(link);
}

void ConnectionImpl::LinkGoaway(Link* link) {
  if (link != link_.get() || shutdown_) return;
  link->set_retiring();
  // New calls go to a fresh connection; the old one finishes what it has.
  draining_.push_back(std::move(link_));
  if (link->settings_received()) retries_ = 0;
  SetState(ConnectivityState::kTransientFailure);
  StartAttempt();
  if (link->idle()) LinkIdle(link);
}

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
  last_error_ = attempt_error;
  if (rpclog::enabled(rpclog::Severity::kWarning)) {
    rpclog::Warning("[core] connection attempt to %s failed (retry %d): %s", target_.address.c_str(), retries_,
                    last_error_.c_str());
  }
  SetState(ConnectivityState::kTransientFailure);
  FailWaiting(UnavailableError("all SubConns are in TransientFailure, latest connection error: " + last_error_));
  if (!backoff_timer_) backoff_timer_ = env_->clock().NewTimer();
  backoff_timer_->Arm(attempt_start_ + attempt_delay_, [this] {
    if (shutdown_) return;
    ++retries_;
    StartAttempt();
  });
}

void ConnectionImpl::Shutdown() {
  if (shutdown_) return;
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
    Retire(l);
  }
  Drain();
}

// ---------------------------------------------------------------------------
// Public surface

void Call::Cancel() {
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
  auto impl = std::make_shared<ConnectionImpl>(owner, std::move(target).value(), opts.env, std::move(own_env),
                                               std::move(proxy), opts.first_stream_id | 1);
  impl->PostStart();
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Connection::~Connection() { Close(); }

std::shared_ptr<Call> Connection::StartUnary(std::string_view full_method, std::string request_wire,
                                             CallOptions options, asio::any_io_executor completion,
                                             std::function<void(CallResult)> done) {
  auto state = std::make_shared<CallState>();
  auto call = std::make_shared<Call>(state);
  if (closed_.load(std::memory_order_acquire)) {
    CallResult r;
    r.status = CanceledError(kClosingText);
    asio::post(completion, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return call;
  }
  if (Status s = CheckRequestSize(request_wire.size()); !s.ok()) {
    CallResult r;
    r.status = std::move(s);
    asio::post(completion, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
    return call;
  }
  state->path = std::string(full_method);
  state->framed = FrameMessage(request_wire);
  state->metadata = std::move(options.metadata);
  state->deadline = options.deadline;
  state->completion = std::move(completion);
  state->done = std::move(done);
  state->conn = impl_;
  state->owner = &impl_->owner();
  if (impl_->owner().get_executor().running_in_this_thread()) {
    impl_->DispatchHere(std::move(state));
  } else {
    impl_->Enqueue(std::move(state));
  }
  return call;
}

Status Connection::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return CanceledError(kClosingText);
  impl_->PostShutdown();
  return Status();
}

ConnectivityState Connection::state() const { return impl_->published_.load(std::memory_order_acquire); }

const std::string& Connection::authority() const { return impl_->target().authority; }

}  // namespace kova::backend
