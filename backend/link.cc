#include "backend/link.h"

#include "base/text.h"
#include "log/rpc_log.h"

namespace kova::backend {

Link::~Link() {
  if (transport_) transport_->Close();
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

void Link::StartHttp2(std::string_view leftover) {
  // The connection-level window is widened at once, so that large replies on
  // many streams keep flowing; each stream keeps the protocol's default.
  session_.reset(new H2Session(this, owner_->first_stream_id(), 16 << 20));
  Flush();
  if (!leftover.empty() && !dead_) Recv(reinterpret_cast<const uint8_t*>(leftover.data()), leftover.size());
}

void Link::Recv(const uint8_t* data, size_t len) {
  if (!session_) return;
  in_recv_ = true;
  bool ok = session_->Recv(data, len);
  in_recv_ = false;
  if (dead_) return;
  if (!ok) {
    Fail("http2: " + session_->error());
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
  if (dead_ || !session_) return;
  if (!resets_.empty()) {
    std::vector<std::shared_ptr<CallState>> resets;
    resets.swap(resets_);
    for (auto& call : resets) {
      call->reset_wanted = false;
      if (call->link == this && call->stream.open) session_->Reset(&call->stream, kH2Cancel);
      if (dead_) return;
    }
  }
  if (writing_) return;
  if (!session_->has_output()) {
    if (session_->goaway_received() && session_->open_streams() == 0) Fail("http2: session ended");
    return;
  }
  writing_ = true;
  transport_->Write(session_->TakeOutput(), [this](const std::string& err) {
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

void Link::Submit(std::shared_ptr<CallState> call) {
  // The block was built by the caller; only the time left is reckoned here.
  // Indexed, each value would push the fields every call repeats out of the
  // backend's header table: it goes never-indexed.
  H2Stream& s = call->stream;
  s.user = call.get();
  s.message = &call->request;
  s.set_timeout(call->deadline ? EncodeTimeout(*call->deadline - owner_->env().clock().Now()) : "");
  call->rst.reset();
  call->got_first_block = false;
  switch (session_->Submit(&s)) {
    case H2Session::SubmitResult::kOk:
      break;
    case H2Session::SubmitResult::kNoStreamIds:
    case H2Session::SubmitResult::kGoingAway:
      owner_->LinkExhausted(this);
      owner_->Dispatch(std::move(call));
      return;
  }
  call->link = this;
  AddStream(std::move(call));
  RequestFlush();
  // Stream ids are finite (2^31): a long-lived connection is replaced before
  // they run out, so calls never fail for it.
  if (session_->exhausted()) {
    owner_->LinkExhausted(this);
    // A batch ends by flushing the current link, which is no longer this one.
    if (!in_recv_) Flush();
  }
}

void Link::Kill(const Status& status) {
  if (dead_) return;
  dead_ = true;
  if (transport_) transport_->Close();
  resets_.clear();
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
  if (dead_ || !session_ || !call->stream.open || call->stream.remote_closed || call->reset_wanted) return;
  call->reset_wanted = true;
  resets_.push_back(call->shared_from_this());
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

void Link::OnSettings() {
  if (settings_received_) return;
  settings_received_ = true;
  owner_->LinkSettings(this);
}

void Link::OnGoaway(int32_t last_stream_id) {
  if (goaway_) return;
  goaway_ = true;
  goaway_last_id_ = last_stream_id;
  owner_->LinkGoaway(this);
}

void Link::OnBeginHeaders(H2Stream* s) {
  CallState* call = CallOf(s);
  if (!call->finished) call->block_at = call->received.size();
}

void Link::OnHeader(H2Stream* s, std::string_view name, std::string_view value) {
  CallState* call = CallOf(s);
  if (!call->finished) call->received.Add(name, value);
}

void Link::OnHeaders(H2Stream* s, bool end_stream) {
  CallState* call = CallOf(s);
  if (!call->finished) OnHeaderBlock(call, end_stream);
}

void Link::OnData(H2Stream* s, const uint8_t* data, size_t len) {
  CallState* call = CallOf(s);
  if (call->finished) return;
  if (!call->got_first_block) {
    owner_->Finish(call, InternalError("transport: received DATA before the reply's headers"));
    return;
  }
  // A message that came whole stays where it was read. So do the pieces of
  // a larger one bound for another loop: this loop frames every call, and
  // the copy is the caller's to make. A caller on this loop copies now,
  // while the read is hot.
  PinnedBlock* pin = nullptr;
  if (pinnable_ && call->reader.KeepInRead(data, len, !call->local)) pin = transport_->PinRead();
  Status st = pin != nullptr ? call->reader.FeedKept(data, len, pin) : call->reader.Feed(data, len);
  if (!st.ok()) owner_->Finish(call, std::move(st));
}

void Link::OnReset(H2Stream* s, uint32_t code) { CallOf(s)->rst = code; }

void Link::OnClose(H2Stream* s, uint32_t code) {
  CallState* c = CallOf(s);
  if (c->on_link == nullptr) return;
  std::shared_ptr<CallState> call = RemoveStream(c);
  call->link = nullptr;
  if (!call->finished) {
    // Refused unseen: by a draining backend, or never sent at all.
    bool unseen = !s->headers_sent || (goaway_ && s->id > goaway_last_id_);
    if (code != kH2NoError && unseen && !call->retried) {
      call->retried = true;
      call->received.clear();
      call->header_end = 0;
      call->reader = MessageReader();
      owner_->Dispatch(std::move(call));
    } else if (call->rst || code != kH2NoError) {
      owner_->Finish(call.get(), RstStreamStatus(call->rst.value_or(code)));
    } else {
      owner_->Finish(call.get(), InternalError("server closed the stream without sending trailers"));
    }
  }
  if (retiring_ && idle()) owner_->LinkIdle(this);
}

}  // namespace kova::backend
