#include "backend/link.h"

#include <algorithm>
#include <cstring>

#include "base/block_cache.h"
#include "base/text.h"
#include "log/rpc_log.h"

namespace kova::backend {

Link::~Link() {
  if (transport_) transport_->Close();
  if (session_ != nullptr) nghttp2_session_del(session_);
  // Each call on the list holds itself (on_link): let go, or it outlives us.
  while (streams_ != nullptr) RemoveStream(streams_)->link = nullptr;
}

void Link::Start() {
  transport_ = owner_->env().NewTransport();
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
    owner_->LinkDown(this, "connection error: desc = " + QuoteText("transport: Error while dialing " + e.text));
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
    // The bytes lie in the transport's read: replies may keep them.
    pinnable_ = true;
    Recv(data, len);
    pinnable_ = false;
    return;
  }
  proxy_buf_.append(reinterpret_cast<const char*>(data), len);
  size_t consumed = 0;
  auto answer = ReadConnectResponse(proxy_buf_, &consumed);
  if (!answer) return;
  if (!answer->ok()) {
    owner_->LinkDown(this,
                    "connection error: desc = " + QuoteText("transport: Error while dialing " + answer->message()));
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
      owner_->LinkDown(this, "connection error: desc = " +
                                QuoteText("transport: Error while dialing " + answer->message()));
      return;
    }
  }
  Fail(error);
}

void Link::Fail(const std::string& why) {
  if (dead_) return;
  std::string text = settings_received_ ? "connection error: desc = " + QuoteText("transport: " + why)
                                        : "connection error: desc = " +
                                              QuoteText("transport: error reading server preface: " + why);
  owner_->LinkDown(this, text);
}

namespace {

// Every call makes nghttp2 take and give back the same few blocks (the
// stream, its queued frames, the copy of the header block, the received
// values) on the connection's loop, which frames every call of its service:
// the loop's cache of small blocks serves them in about 300 instructions a
// call, where glibc's malloc and free took 600 (measured).
nghttp2_mem SessionMemory() {
  return nghttp2_mem{nullptr, &BlockMalloc, &BlockFree, &BlockCalloc, &BlockRealloc};
}

}  // namespace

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
  nghttp2_mem mem = SessionMemory();
  nghttp2_session_client_new3(&session_, cb, this, opt, &mem);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (owner_->first_stream_id() != 1) nghttp2_session_set_next_stream_id(session_, owner_->first_stream_id());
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
  RequestFlush();
}

void Link::RequestFlush() {
  // Whatever the loop's current round brings (requests from other loops,
  // replies read, calls started here, resets from timers) goes out in one
  // write after the handlers now queued: one system call for the round.
  if (dead_ || flush_wanted_) return;
  flush_wanted_ = true;
  owner_->EndRoundLater();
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
    // A round writes about what the last one did: room for that at once,
    // instead of growing frame by frame (capped, so that one large write
    // does not make every later one take a large block).
    if (out.empty())
      out.reserve(std::max(static_cast<size_t>(n), std::min(last_write_ + last_write_ / 4, kMaxWriteGuess)));
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (out.empty()) {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
      Fail("http2: session ended");
    return;
  }
  last_write_ = out.size();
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
      owner_->LinkReady(this);
      if (dead_) return;
    }
    Flush();
  });
}

namespace {

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

void CallState::PrepareBlock() {
  // nghttp2 reads the fields where they are, when it packs the frame: the
  // call outlives its stream. The time left differs from call to call:
  // indexed, each value would push the fields every call repeats out of
  // the connection's header table.
  nghttp2_nv timeout = Nv("grpc-timeout", {});
  timeout.flags |= NGHTTP2_NV_FLAG_NO_INDEX;
  nva.reserve(fields.size() + 1);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i == kTimeoutField && deadline) nva.push_back(timeout);
    nva.push_back(Nv(fields[i].name, fields[i].value));
  }
  if (fields.size() == kTimeoutField && deadline) nva.push_back(timeout);
}

void Link::Submit(std::shared_ptr<CallState> call) {
  // The block was built by the caller; only the time left is reckoned here.
  if (call->deadline) {
    call->timeout = EncodeTimeout(*call->deadline - owner_->env().clock().Now());
    nghttp2_nv& nv = call->nva[kTimeoutField];
    nv.value = reinterpret_cast<uint8_t*>(call->timeout.data());
    nv.valuelen = call->timeout.size();
  }
  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &Link::ReadBody;
  call->sent = 0;
  call->remote_closed = false;
  call->rst.reset();
  call->got_first_block = false;
  int32_t id = nghttp2_submit_request(session_, nullptr, call->nva.data(), call->nva.size(), &body, call.get());
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
    owner_->LinkExhausted(this);
    owner_->Dispatch(std::move(call));
    return;
  }
  if (id < 0) {
    owner_->Finish(call.get(), UnavailableError(std::string("transport: ") + nghttp2_strerror(id)));
    return;
  }
  call->link = this;
  call->stream_id = id;
  AddStream(std::move(call));
  ForgetLastStream();
  RequestFlush();
  // Stream ids are finite (2^31): a long-lived connection is replaced before
  // they run out, so calls never fail for it.
  if (nghttp2_session_get_next_stream_id(session_) > 0x7fffffffu) {
    owner_->LinkExhausted(this);
    // A batch ends by flushing the current link, which is no longer this one.
    if (!in_recv_) Flush();
  }
}

void Link::Kill(const Status& status) {
  if (dead_) return;
  dead_ = true;
  if (transport_) transport_->Close();
  ForgetLastStream();
  while (streams_ != nullptr) {
    std::shared_ptr<CallState> call = RemoveStream(streams_);
    call->link = nullptr;
    owner_->Finish(call.get(), status);
  }
}

void Link::AddStream(std::shared_ptr<CallState> call) {
  CallState* c = call.get();
  c->on_link = std::move(call);
  c->stream_prev = nullptr;
  c->stream_next = streams_;
  if (streams_ != nullptr) streams_->stream_prev = c;
  streams_ = c;
}

std::shared_ptr<CallState> Link::RemoveStream(CallState* call) {
  if (call->stream_prev != nullptr) {
    call->stream_prev->stream_next = call->stream_next;
  } else {
    streams_ = call->stream_next;
  }
  if (call->stream_next != nullptr) call->stream_next->stream_prev = call->stream_prev;
  call->stream_prev = call->stream_next = nullptr;
  return std::move(call->on_link);
}

void Link::Reset(CallState* call) {
  if (dead_ || session_ == nullptr || call->stream_id < 0 || call->remote_closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call->stream_id, NGHTTP2_CANCEL);
  RequestFlush();
}

void Link::OnHeaderBlock(CallState* call, bool end_stream) {
  bool first = !call->got_first_block;
  size_t begin = call->block_at, end = call->received.size();
  if (end_stream) {
    // The stream is over: nothing here depends on what the block says, so
    // the caller's loop reads it (RunCompletion).
    call->got_trailers = true;
    call->trailers_first = first;
    call->trailers_at = begin;
    owner_->Finish(call, Status());
    return;
  }
  ReplyHeaders r = CheckHeaderBlock(call->received, begin, end, first);
  if (r.informational) {
    call->received.Truncate(begin);
    return;
  }
  call->got_first_block = true;
  if (!r.error.ok()) {
    owner_->Finish(call, std::move(r.error));
    return;
  }
  if (first) {
    call->header_end = end;
    if (!r.encoding.empty()) call->reader.set_encoding(std::move(r.encoding));
    return;
  }
  call->received.Truncate(begin);  // a stray block between headers and trailers
}

int Link::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Link*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = self->StreamCall(frame->hd.stream_id);
  if (call != nullptr && !call->finished) call->block_at = call->received.size();
  return 0;
}

int Link::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                   const uint8_t* value, size_t valuelen, uint8_t, void* ud) {
  auto* self = static_cast<Link*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = self->StreamCall(frame->hd.stream_id);
  if (call == nullptr || call->finished) return 0;
  call->received.Add(std::string_view(reinterpret_cast<const char*>(name), namelen),
                     std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int Link::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Link*>(ud);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !self->settings_received_) {
        self->settings_received_ = true;
        self->owner_->LinkSettings(self);
      }
      break;
    case NGHTTP2_GOAWAY:
      if (!self->goaway_) {
        self->goaway_ = true;
        self->goaway_last_id_ = frame->goaway.last_stream_id;
        self->owner_->LinkGoaway(self);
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
    self->owner_->Finish(call, InternalError("transport: received DATA before the reply's headers"));
    return 0;
  }
  // A message that came whole stays where it was read. So do the pieces of
  // a larger one bound for another loop: this loop frames every call, and
  // the copy is the caller's to make. A caller on this loop copies now,
  // while the read is hot.
  PinnedBlock* pin = nullptr;
  if (self->pinnable_ && call->reader.KeepInRead(data, len, !call->local)) pin = self->transport_->PinRead();
  Status s = pin != nullptr ? call->reader.FeedKept(data, len, pin) : call->reader.Feed(data, len);
  if (!s.ok()) self->owner_->Finish(call, std::move(s));
  return 0;
}

int Link::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* ud) {
  auto* self = static_cast<Link*>(ud);
  CallState* c = self->StreamCall(stream_id);
  if (c == nullptr || c->on_link == nullptr) return 0;
  std::shared_ptr<CallState> call = self->RemoveStream(c);
  self->ForgetLastStream();
  call->link = nullptr;
  if (!call->finished) {
    if (error_code != NGHTTP2_NO_ERROR && self->goaway_ && stream_id > self->goaway_last_id_ &&
        !call->retried) {
      // Refused by a draining backend before it saw the call: send it again.
      call->retried = true;
      call->stream_id = -1;
      call->received.clear();
      call->header_end = 0;
      call->reader = MessageReader();
      self->owner_->Dispatch(std::move(call));
    } else if (call->rst || error_code != NGHTTP2_NO_ERROR) {
      self->owner_->Finish(call.get(), RstStreamStatus(call->rst.value_or(error_code)));
    } else {
      self->owner_->Finish(call.get(), InternalError("server closed the stream without sending trailers"));
    }
  }
  if (self->retiring_ && self->idle()) self->owner_->LinkIdle(self);
  return 0;
}

ssize_t Link::ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                       nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  // The prefix, then the message, straight from the caller's buffer.
  const size_t total = sizeof call->prefix + call->request.size();
  size_t n = 0;
  while (n < length && call->sent < total) {
    size_t at = call->sent;
    size_t take;
    if (at < sizeof call->prefix) {
      take = std::min(length - n, sizeof call->prefix - at);
      std::memcpy(buf + n, call->prefix + at, take);
    } else {
      take = std::min(length - n, total - at);
      std::memcpy(buf + n, call->request.data() + (at - sizeof call->prefix), take);
    }
    n += take;
    call->sent += take;
  }
  if (call->sent == total) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace kova::backend
