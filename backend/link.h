// Link: one transport attempt of a backend connection and the HTTP/2 session
// on it. A link dials (through the HTTPS proxy when one applies), runs the
// session (h2_session.h) over the transport, carries the streams of the
// calls submitted to it and handles what the session reports. What it
// learns (written preface, the backend's SETTINGS, GOAWAY, loss, stream ids
// used up, idle while draining, the end of a call) it reports to its Owner,
// the connection, which keeps the states, the reconnects and the calls'
// completions.
//
// A link, and the stream part of each call on it, live on the connection's
// loop and are touched only there.
#ifndef KOVA_BACKEND_LINK_H_
#define KOVA_BACKEND_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "backend/connection.h"
#include "backend/dial.h"
#include "backend/env.h"
#include "backend/h2_session.h"
#include "backend/handoff.h"
#include "backend/protocol.h"
#include "base/block_cache.h"
#include "base/metadata.h"
#include "base/status.h"

namespace kova::backend {

class ConnectionImpl;
class Link;

// One call, from StartUnary to its completion.
struct CallState : std::enable_shared_from_this<CallState> {
  // Fixed at start, on the caller's loop: the request's header fields (all
  // but grpc-timeout, which is reckoned when the stream opens) and message.
  // The fields are the method's shared ones (stream.fields, from the
  // connection's MethodHeads) followed by these, the call's metadata; or,
  // past MethodHeads' bound, all of them here.
  std::vector<HeaderField> fields;
  std::string request;
  std::optional<TimePoint> deadline;
  boost::asio::any_io_executor completion;
  std::function<void(CallResult)> done;
  std::weak_ptr<ConnectionImpl> conn;

  // On its way to the connection's loop (RequestInbox).
  CallState* next = nullptr;
  std::shared_ptr<CallState> queued_self;
  std::atomic<bool> cancel_requested{false};
  bool local = false;  // completes on the connection's own loop
  static void RunQueued(CallState* call);   // hands it to its connection
  static void DropQueued(CallState* call);

  // The connection's loop only.
  bool finished = false;
  bool retried = false;  // already sent again once after a refused stream
  bool waiting = false;  // in the connection's list of calls waiting for a ready link
  bool got_first_block = false;
  bool reset_wanted = false;  // Reset asked for; done at the link's next flush
  std::list<std::shared_ptr<CallState>>::iterator waiting_it;
  std::unique_ptr<Timer> timer;

  // The stream, while the call is on a link: the link's list of its
  // streams holds the call (on_link); the session's stream points to it.
  Link* link = nullptr;
  H2Stream stream;
  std::shared_ptr<CallState> on_link;
  CallState* stream_prev = nullptr;
  CallState* stream_next = nullptr;
  std::optional<uint32_t> rst;  // the backend's RST_STREAM code
  MessageReader reader;
  // The reply's header fields as received. The accepted first block is
  // fields [0, header_end); a block that ended the stream starts at
  // trailers_at, and its meaning (the status, the trailer metadata) is read
  // on the caller's loop when the completion runs.
  ReceivedFields received;
  size_t block_at = 0;  // where the block being received starts
  size_t header_end = 0;
  bool got_trailers = false;
  bool trailers_first = false;  // they were the first block (trailers-only)
  size_t trailers_at = 0;

  // The completion, from Finish until it has run on the caller's loop
  // (CompletionInbox).
  CallResult result;
  CallState* completion_next = nullptr;
  std::shared_ptr<CallState> completion_self;
  static void RunCompletion(CallState* call);
  // Fills result's metadata, and its status when trailers ended the call,
  // from the fields received. The caller's loop.
  void ReadReply();
  static void DropCompletion(CallState* call);
  Inbox<CallState, &CallState::completion_next, &CallState::RunCompletion, &CallState::DropCompletion>* inbox =
      nullptr;  // the caller's loop's
};

// A call's state is made on its caller's loop for every call, and mostly
// let go there. Within the per-thread cache of small blocks
// (base/block_cache.h, here with make_shared's 16 bytes of counts) that is
// a few instructions each way; past it, every call takes malloc's slow path
// (about 1,600 instructions more per call, measured). Mind it when the
// state grows.
static_assert(sizeof(CallState) + 16 <= kLargestCached, "a call's state outgrows the per-thread block cache");

// Calls bound for a connection's loop, and completions bound back.
using RequestInbox = Inbox<CallState, &CallState::next, &CallState::RunQueued, &CallState::DropQueued>;
using RequestChain = Chain<CallState, &CallState::next>;
using CompletionInbox =
    Inbox<CallState, &CallState::completion_next, &CallState::RunCompletion, &CallState::DropCompletion>;
using CompletionChain = Chain<CallState, &CallState::completion_next>;

class Link final : private H2Session::Handler {
 public:
  // The connection that holds the link. Every call is made on its loop.
  class Owner {
   public:
    virtual Env& env() = 0;
    // Runs EndRound on every link that asked for it (RequestFlush), once,
    // after the handlers now queued on the loop.
    virtual void EndRoundLater() = 0;
    virtual const std::string& authority() const = 0;
    virtual uint32_t first_stream_id() const = 0;

    // The preface and SETTINGS are written: calls may flow.
    virtual void LinkReady(Link* link) = 0;
    // The backend's first SETTINGS frame arrived.
    virtual void LinkSettings(Link* link) = 0;
    virtual void LinkGoaway(Link* link) = 0;
    // The link can open no more streams: replace it as after a GOAWAY.
    virtual void LinkExhausted(Link* link) = 0;
    // The attempt failed or the link was lost; `attempt_error` is the text a
    // failed attempt leaves as the last connection error.
    virtual void LinkDown(Link* link, const std::string& attempt_error) = 0;
    // A retiring link has no streams left.
    virtual void LinkIdle(Link* link) = 0;
    // Ends `call` with `status` (once; later ends are ignored).
    virtual void Finish(CallState* call, Status status) = 0;
    // Sends `call` again, on whatever link is current.
    virtual void Dispatch(std::shared_ptr<CallState> call) = 0;

   protected:
    ~Owner() = default;
  };

  Link(Owner* owner, std::optional<Proxy> proxy, std::string host, std::string port)
      : owner_(owner), proxy_(std::move(proxy)), host_(std::move(host)), port_(std::move(port)) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Dials.
  void Start();
  // Opens the call's stream. REQUIRES: ready().
  void Submit(std::shared_ptr<CallState> call);
  // Writes whatever the session has to send.
  void Flush();
  // Flush, once, after the handlers now queued on the loop.
  void RequestFlush();
  // The round is over: the flush asked for, if any.
  void EndRound() {
    if (!flush_wanted_) return;
    flush_wanted_ = false;
    Flush();
  }
  // Closes the transport and ends every unfinished stream's call with
  // `status`. Afterwards the link only waits to be deleted.
  void Kill(const Status& status);
  // Resets the call's stream (the call ended on our side).
  void Reset(CallState* call);

  bool dead() const { return dead_; }
  bool ready() const { return ready_; }
  bool settings_received() const { return settings_received_; }
  bool idle() const { return streams_ == nullptr; }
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
  void Fail(const std::string& why);
  void AddStream(std::shared_ptr<CallState> call);
  // Takes the call off the list; returns the list's hold on it.
  std::shared_ptr<CallState> RemoveStream(CallState* call);
  void OnHeaderBlock(CallState* call, bool end_stream);
  static CallState* CallOf(H2Stream* s) { return static_cast<CallState*>(s->user); }

  // H2Session::Handler
  void OnSettings() override;
  void OnGoaway(int32_t last_stream_id) override;
  void OnBeginHeaders(H2Stream* s) override;
  void OnHeader(H2Stream* s, std::string_view name, std::string_view value) override;
  void OnHeaders(H2Stream* s, bool end_stream) override;
  void OnData(H2Stream* s, const uint8_t* data, size_t len) override;
  void OnReset(H2Stream* s, uint32_t code) override;
  void OnClose(H2Stream* s, uint32_t code) override;

  Owner* owner_;
  std::optional<Proxy> proxy_;
  std::string host_, port_;
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<H2Session> session_;
  bool dead_ = false;
  bool ready_ = false;
  bool settings_received_ = false;
  bool goaway_ = false;
  bool retiring_ = false;
  int32_t goaway_last_id_ = 0;
  bool in_proxy_handshake_ = false;
  std::string proxy_buf_;
  bool writing_ = false;
  bool flush_wanted_ = false;
  bool in_recv_ = false;
  bool pinnable_ = false;  // Recv is reading the transport's own buffer
  CallState* streams_ = nullptr;  // the calls of the open streams, newest first
  // Calls ended on our side whose streams the next flush resets: a reset
  // closes the stream at once, which must not happen inside Finish.
  std::vector<std::shared_ptr<CallState>> resets_;
};

}  // namespace kova::backend

#endif  // KOVA_BACKEND_LINK_H_
