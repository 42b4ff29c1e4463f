#include "gateway/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <array>
#include <atomic>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>

#include "base/reason_phrase.h"
#include "base/strings.h"
#include "gateway/body_pool.h"
#include "gateway/heap.h"
#include "gateway/request_parser.h"
#include "log/stderr_log.h"

namespace kova::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// Helpers

// Operating-system error text as it reads inside a message
// ("address already in use").
std::string ErrorText(const error_code& ec) { return InSentence(ec.message()); }

// A duration's text in the server's error lines ("5ms", "640ms", "1s"); the
// back-off only takes whole milliseconds up to a second.
std::string DurationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms > 1000) return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000) + "s";
  return std::to_string(ms) + "ms";
}

// asio::transfer_all hands the socket at most 64 KiB per system call, so a
// reply just over that went out in two writes, each pushed to the client
// and each waking it. The kernel takes what it has room for in one call;
// a short write is continued as before.
size_t TransferWhole(const error_code& ec, size_t) { return ec ? 0 : std::numeric_limits<size_t>::max(); }

std::string AddressText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The reply's Date value, formatted once per second per loop thread.
std::string_view DateValue() {
  thread_local std::time_t cached = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm;
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = now;
  }
  return std::string_view(buf, len);
}

// A reply the server writes by itself: "<code> <reason>" as plain text.
std::string PlainReply(int version, int status, std::string_view detail, bool close) {
  const std::string status_text = std::to_string(status) + " " + std::string(HttpReasonPhrase(status));
  std::string body = status_text;
  if (!detail.empty()) body += ": " + std::string(detail);
  std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += status_text + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Date: " + std::string(DateValue()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

class Session;

// ---------------------------------------------------------------------------
// Sessions: what every connection of one server shares, for the orderly stop.
// `live` counts the sessions not yet closed, plus one per stop step still to
// run; each loop's set of open sessions is touched only on that loop (or
// while the loops are torn down, on the thread that destroys them).

struct Sessions {
  explicit Sessions(EventLoops& loops) : work(new Work[loops.size()]) {
    for (size_t i = 0; i < loops.size(); ++i) open.emplace_back(&loops.loop(i), std::unordered_set<Session*>());
  }

  size_t IndexOf(asio::io_context& loop) const {
    for (size_t i = 0; i < open.size(); ++i)
      if (open[i].first == &loop) return i;
    return 0;  // not reached: sessions live on the server's loops
  }
  std::unordered_set<Session*>& OpenOn(asio::io_context& loop) { return open[IndexOf(loop)].second; }

  // Work done on every loop so far (for IdleTrim, and for the share of new
  // connections with two loops): each loop counts on a line of its own, and
  // only the accept loop's timers read them.
  struct alignas(64) Work {
    std::atomic<uint64_t> n{0};
    std::atomic<uint64_t> open{0};  // sessions started and not yet left
  };
  uint64_t WorkDone() const {
    uint64_t sum = 0;
    for (size_t i = 0; i < open.size(); ++i) sum += work[i].n.load(std::memory_order_relaxed);
    return sum;
  }

  void Enter() { live.fetch_add(1, std::memory_order_relaxed); }
  // The last one out, once stopping, reports the stop complete.
  void Leave() {
    if (live.fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping.load(std::memory_order_acquire) &&
        !reported.exchange(true))
      stopped();
  }

  std::vector<std::pair<asio::io_context*, std::unordered_set<Session*>>> open;
  std::unique_ptr<Work[]> work;  // one per loop, in the order of `open`
  std::atomic<size_t> live{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> reported{false};
  std::function<void()> stopped;  // set before `stopping`, called once
};

// ---------------------------------------------------------------------------
// ReplyWriter: the ResponseWriter of one request. Owned by the handler (and
// whoever it hands the writer to); it keeps its session alive.

class ReplyWriter : public ResponseWriter, public std::enable_shared_from_this<ReplyWriter> {
 public:
  struct Slot;

  ReplyWriter(std::shared_ptr<Session> session, Slot* slot, int version, bool head_only, bool keep_alive)
      : session_(std::move(session)), slot_(slot), version_(version), head_only_(head_only),
        keep_alive_(keep_alive) {}
  // An unfinished writer finishes when dropped, except while its loop is
  // torn down (pending work destroyed): then the reply is abandoned.
  ~ReplyWriter() override;

  Headers& header() override { return header_; }
  void WriteHeader(int status) override {
    if (frozen_ || finished_) return;
    if (status >= 100 && status <= 999) status_ = status;
    Freeze();
  }
  void Write(std::string_view data) override {
    if (finished_) return;
    Freeze();
    body_.append(data);
  }
  void WriteOwned(std::string data) override {
    if (finished_) return;
    Freeze();
    if (body_.empty()) body_ = std::move(data);
    else body_.append(data);
  }
  void AddTrailer(std::string_view name, std::string value) override {
    if (!finished_) trailers_.Add(name, std::move(value));
  }
  void Finish() override;
  bool client_gone() const override;
  void OnClientGone(std::function<void()> cb) override;
  asio::any_io_executor executor() override;

  // From the session, on its loop.
  void NotifyGone();
  // The handler threw: this writer no longer reaches the wire.
  void Abandon() {
    finished_ = true;
    slot_ = nullptr;
    gone_cb_ = nullptr;
  }
  // The connection closed: the slot is gone; Finish sends nothing.
  void Detach() { slot_ = nullptr; }

 private:
  std::shared_ptr<Session> session_;
  Slot* slot_;  // the session's queue entry; null once finished
  void Freeze();

  const int version_;
  const bool head_only_;  // a HEAD request: headers only
  const bool keep_alive_;
  Headers header_;
  Headers trailers_;
  std::string body_;
  int status_ = 0;
  bool finished_ = false;
  // Fixed by Freeze():
  bool frozen_ = false;
  bool body_allowed_ = true;
  bool chunked_ = false;
  bool close_ = false;
  std::vector<std::string> announced_;  // canonical trailer names
  std::string head_;                    // status line and handler headers
  std::function<void()> gone_cb_;
};

// One reply in the session's queue, in request order. `head`, `body` and
// `tail` go out in one gathered write.
struct ReplyWriter::Slot {
  std::string head;
  std::string body;
  std::string tail;
  bool done = false;         // bytes ready
  bool close_after = false;  // close the connection once written
  bool abort = false;        // close at once, writing nothing (handler threw)
  ReplyWriter* writer = nullptr;
};
using Slot = ReplyWriter::Slot;

// ---------------------------------------------------------------------------
// Session: one connection on one loop.

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::io_context& loop, tcp::socket socket, std::shared_ptr<const Handler> handler,
          std::shared_ptr<Sessions> sessions)
      : loop_(loop),
        socket_(std::move(socket)),
        handler_(std::move(handler)),
        sessions_(std::move(sessions)),
        buffer_(kMaxHeaderBytes + kReadChunk),
        linger_(socket_.get_executor()),
        work_(sessions_->work[sessions_->IndexOf(loop)]) {
    sessions_->Enter();
  }
  ~Session() { Leave(); }

  void Start() {
    sessions_->OpenOn(loop_).insert(this);
    work_.open.fetch_add(1, std::memory_order_relaxed);
    listed_ = true;
    error_code ec;
    tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec) return CloseNow();
    remote_ = AddressText(peer);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    // Probe a silent peer every 3 minutes, as the listener promises.
    int period = 180;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
    // Reply bytes the client's window does not take yet wait in our queue,
    // not in the kernel's: a send buffer grows to megabytes, and thousands
    // of clients that read nothing would put the whole machine's TCP under
    // memory pressure, slowing everyone else's replies. What is in flight
    // is not limited, so fast clients lose nothing.
    int unsent = kMaxUnsentBytes;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
    Continue();
    // Accepted as the server stops: served only if a request is arriving.
    if (sessions_->stopping.load(std::memory_order_acquire)) Stop();
  }

  // The server is stopping: answer what is in service, then close; close
  // at once when idle. A request already arriving is read and answered too.
  void Stop() {
    if (closed_ || closing_ || stopping_) return;  // a closing one closes soon
    stopping_ = true;
    if (!queue_.empty()) stop_requests_ = true;
    // An idle connection's read may have brought bytes its handler has not
    // seen yet: end the read and decide when it is back (OnRead).
    if (reading_ && !writing_ && queue_.empty()) {
      error_code ec;
      socket_.cancel(ec);
      return;
    }
    CloseIfStopped();
  }
  // Also true once the server has begun to stop and this loop has not yet
  // run its Stop: a hand-off may bring a reply before that posted handler.
  bool stopping() const { return stopping_ || sessions_->stopping.load(std::memory_order_acquire); }

  bool gone() const { return gone_; }
  const std::string& remote() const { return remote_; }
  // The loop was stopped: it is being torn down, start no more work on it.
  bool loop_stopped() const { return loop_.stopped(); }
  asio::any_io_executor executor() { return socket_.get_executor(); }

  // A writer finished: its slot is ready.
  void Complete(Slot* slot, std::string head, std::string body, std::string tail) {
    slot->head = std::move(head);
    slot->body = std::move(body);
    slot->tail = std::move(tail);
    slot->done = true;
    slot->writer = nullptr;
    DoWrite();
  }

 private:
  // At the bound of requests in service, parsing waits for a write.
  bool Full() const { return queue_.size() >= kMaxInService; }

  // A read is kept outstanding while the client may send: it brings
  // requests while the queue has room. Once the queue is full, reading goes
  // on only while less than one read's worth waits in buffer_, enough to
  // notice a client that leaves after a burst of small requests; more input
  // stays in the kernel, and the client's sends stall, until a reply has gone
  // out. Reads land in scratch_ and are appended to buffer_, so parsing
  // buffered requests never races the read in flight.
  void Continue() {
    Process();
    const size_t limit = Full() ? kReadChunk : buffer_.max_size();
    if (!reading_ && !read_done_ && !closed_ && buffer_.size() < limit) DoRead();
  }

  void DoRead() {
    reading_ = true;
    size_t room = closing_ ? kReadChunk : std::min(kReadChunk, buffer_.max_size() - buffer_.size());
    socket_.async_read_some(asio::buffer(scratch_.data(), room),
                            [self = shared_from_this()](error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (closing_) {  // after the final reply: input is dropped
      if (ec) return CloseNow();
      return DoRead();
    }
    if (n > 0) {
      auto room = buffer_.prepare(n);
      std::memcpy(room.data(), scratch_.data(), n);
      buffer_.commit(n);
    }
    if (ec == asio::error::operation_aborted && stopping_) {  // ended by Stop
      // Decide before reading again: a new read may take the kernel's bytes
      // at once, and the connection would then look idle.
      Process();
      CloseIfStopped();
      if (!closed_ && !closing_) Continue();
      return;
    }
    if (ec) {
      Process();
      return OnPeerClosed();
    }
    Continue();
  }

  // Parses and dispatches every complete request in buffer_ while the reply
  // queue has room.
  void Process() {
    while (!closed_ && !stop_requests_ && !Full() && buffer_.size() > 0) {
      if (!parser_) {
        parser_.emplace();
        continue_sent_ = false;
      }
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec) return OnParseError(ec);
      if (parser_->is_done()) {
        OnRequest();
        continue;
      }
      if (parser_->is_header_done()) MaybeSendContinue();
      if (used == 0) break;
    }
    // A long header grew the buffer; idle connections keep only a little.
    if (buffer_.size() == 0 && buffer_.capacity() > 8 * kReadChunk) buffer_.shrink_to_fit();
  }

  // The body is read before the handler runs; a client waiting for
  // "100 Continue" gets it when no earlier reply is still due.
  void MaybeSendContinue() {
    if (continue_sent_ || !queue_.empty()) return;
    continue_sent_ = true;
    const Request& r = *parser_->request();
    if (r.version < 11 || !EqualFold(TrimBlanks(r.headers.Get("Expect")), "100-continue")) return;
    Slot& s = queue_.emplace_back();
    s.head = "HTTP/1.1 100 Continue\r\n\r\n";
    s.done = true;
    DoWrite();
  }

  void OnParseError(const error_code& ec) {
    std::string reason = parser_->bad_reason();
    parser_.reset();
    int status = 400;
    std::string detail;
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) status = 431;
    else if (ec == http::error::body_limit) status = 413;
    else if (ec == http::error::bad_target) detail = reason;
    Fail(status, detail);
  }

  // The server's own error reply, queued behind earlier replies; the
  // connection closes after it.
  void Fail(int status, std::string_view detail) {
    stop_requests_ = true;
    read_done_ = true;
    Slot& s = queue_.emplace_back();
    s.head = PlainReply(11, status, detail, true);
    s.done = true;
    s.close_after = true;
    DoWrite();
  }

  void OnPeerClosed() {
    read_done_ = true;
    stop_requests_ = true;
    NotifyGone();
    if (queue_.empty() && !writing_) CloseNow();
    // Otherwise the replies still due are written (a half-closed client can
    // read them) and the connection closes after the last.
  }

  void NotifyGone() {
    if (gone_) return;
    gone_ = true;
    for (Slot& s : queue_)
      if (s.writer) s.writer->NotifyGone();
  }

  void OnRequest() {
    work_.n.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<Request> req = std::move(parser_->request());
    const bool keep_alive = parser_->keep_alive() && !stopping_;
    parser_.reset();
    if (!keep_alive) stop_requests_ = true;
    req->remote_addr = remote_;

    if (req->method == "OPTIONS" && req->target == "*") {
      Slot& s = queue_.emplace_back();
      s.head = req->version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
      s.head += "Content-Length: 0\r\nDate: ";
      s.head += DateValue();
      s.head += keep_alive ? (req->version == 10 ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\n\r\n")
                           : "\r\nConnection: close\r\n\r\n";
      s.done = true;
      s.close_after = !keep_alive;
      DoWrite();
      return;
    }

    Slot& slot = queue_.emplace_back();
    slot.close_after = !keep_alive;
    auto writer = std::make_shared<ReplyWriter>(shared_from_this(), &slot, req->version,
                                             req->method == "HEAD", keep_alive);
    slot.writer = writer.get();
    std::string failure;
    bool threw = false;
    try {
      (*handler_)(writer, std::move(req));
    } catch (const std::exception& e) {
      threw = true;
      failure = e.what();
    } catch (...) {
      threw = true;
      failure = "unknown exception";
    }
    if (threw) {
      LogStderr("http: panic serving " + remote_ + ": " + failure + "\n(no stack)");
      stop_requests_ = true;
      read_done_ = true;
      if (slot.writer) {
        slot.writer->Abandon();
        slot.writer = nullptr;
        slot.done = true;
        slot.abort = true;
      } else {
        slot.close_after = true;
      }
      writer.reset();
      DoWrite();
      return;
    }
    writer.reset();  // a handler that kept no reference has finished by now
  }

  // Writes every finished reply at the front of the queue in one gathered
  // write; replies still being produced hold back the ones after them.
  void DoWrite() {
    if (writing_ || closed_) return;
    boost::container::small_vector<asio::const_buffer, 3 * 8> bufs;
    size_t count = 0;
    bool close = false;
    for (Slot& s : queue_) {
      if (!s.done || count == 8) break;
      ++count;
      if (s.abort) {
        close = true;
        break;
      }
      for (const std::string* part : {&s.head, &s.body, &s.tail})
        if (!part->empty()) bufs.push_back(asio::buffer(*part));
      if (s.close_after) {
        close = true;
        break;
      }
    }
    if (count == 0) {
      if (queue_.empty() && read_done_) CloseNow();
      return;
    }
    if (bufs.empty()) return OnWrite(error_code(), count, close);
    writing_ = true;
    asio::async_write(socket_, bufs, TransferWhole, [self = shared_from_this(), count, close](error_code ec, size_t) {
      self->OnWrite(ec, count, close);
    });
  }

  void OnWrite(error_code ec, size_t count, bool close) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      NotifyGone();
      return CloseNow();
    }
    bool abort = false;
    for (size_t i = 0; i < count; ++i) {
      abort = abort || queue_.front().abort;
      ReturnBody(std::move(queue_.front().body));
      queue_.pop_front();
    }
    if (abort) return CloseNow();
    if (close) return CloseGracefully();
    DoWrite();
    Continue();
    CloseIfStopped();
  }

  // While stopping: once nothing is in service and no request is arriving,
  // close (after a reply, as gracefully as after a final one).
  void CloseIfStopped() {
    if (!stopping_ || closed_ || closing_ || writing_ || !queue_.empty()) return;
    error_code ec;
    if (!stop_requests_ && (parser_ || buffer_.size() > 0 || socket_.available(ec) > 0)) return;
    if (stop_requests_) return CloseGracefully();
    CloseNow();
  }

  // After a final reply: stop sending, then drain what the client still
  // sends for a moment, so unread input does not turn the close into a reset
  // that could destroy the reply before the client reads it.
  void CloseGracefully() {
    stop_requests_ = true;
    closing_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    linger_.expires_after(std::chrono::milliseconds(500));
    linger_.async_wait([self = shared_from_this()](error_code) { self->CloseNow(); });
    if (!reading_) DoRead();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    Leave();
    NotifyGone();
    error_code ec;
    linger_.cancel();
    socket_.close(ec);
    // Writers still held by handlers finish into nothing.
    for (Slot& s : queue_)
      if (s.writer) s.writer->Detach();
    queue_.clear();
  }

  // Counted out of the server's sessions once, when closed or destroyed.
  void Leave() {
    if (left_) return;
    left_ = true;
    if (listed_) {
      sessions_->OpenOn(loop_).erase(this);
      work_.open.fetch_sub(1, std::memory_order_relaxed);
    }
    work_.n.fetch_add(1, std::memory_order_relaxed);
    sessions_->Leave();
  }

  asio::io_context& loop_;
  tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<Sessions> sessions_;
  beast::flat_buffer buffer_;  // kept between requests: pipelined bytes wait here
  std::optional<RequestParser> parser_;  // the request being read, if any
  std::array<char, kReadChunk> scratch_;  // target of the read in flight
  std::deque<Slot> queue_;  // replies in request order; references stay valid
  asio::steady_timer linger_;
  Sessions::Work& work_;  // this loop's counts of work and open sessions
  std::string remote_;
  bool reading_ = false;        // a read is outstanding
  bool continue_sent_ = false;  // "100 Continue" considered for parser_
  bool writing_ = false;        // a write is outstanding
  bool stop_requests_ = false;  // parse no further requests
  bool read_done_ = false;      // the client closed or the input failed
  bool gone_ = false;           // client-gone notices sent
  bool closing_ = false;        // final reply sent; draining until close
  bool closed_ = false;
  bool stopping_ = false;       // the server is stopping (Stop)
  bool listed_ = false;         // in sessions_'s set of its loop
  bool left_ = false;           // counted out of sessions_
};

// ---------------------------------------------------------------------------
// ReplyWriter members that need the session

// The status line and the handler's headers are fixed at the first
// WriteHeader or Write, as the contract says: later header changes stay off
// the wire. Only the framing lines wait for Finish, which knows the length.
void ReplyWriter::Freeze() {
  if (frozen_) return;
  frozen_ = true;
  status_ = status_ ? status_ : 200;
  body_allowed_ = !(status_ < 200 || status_ == 204 || status_ == 304);
  close_ = !keep_alive_;
  for (std::string_view v : header_.Values("Connection"))
    if (EqualFold(TrimBlanks(v), "close")) close_ = true;

  // Trailers go out only when announced, and only chunked (HTTP/1.1).
  for (std::string_view v : header_.Values("Trailer")) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view name = TrimBlanks(v.substr(0, comma));
      if (!name.empty()) announced_.push_back(CanonicalHeaderKey(name));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  chunked_ = version_ >= 11 && !announced_.empty() && body_allowed_;

  head_.reserve(160 + 48 * header_.lines().size());
  head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head_ += std::to_string(status_);
  head_ += ' ';
  std::string_view reason = HttpReasonPhrase(status_);
  if (reason.empty()) head_ += "status code " + std::to_string(status_);
  head_ += reason;
  head_ += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : header_.lines()) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    if (name == "Trailer" && !chunked_) continue;
    if (name == "Date") has_date = true;
    head_ += name;
    head_ += ": ";
    head_ += value;
    head_ += "\r\n";
  }
  if (!has_date) {
    head_ += "Date: ";
    head_ += DateValue();
    head_ += "\r\n";
  }
}

void ReplyWriter::Finish() {
  if (finished_) return;
  Freeze();
  finished_ = true;
  gone_cb_ = nullptr;
  Slot* slot = slot_;
  slot_ = nullptr;
  // The connection may be gone already; then there is nothing to send.
  if (!slot) return;

  // A stopping server answers what is in service and closes.
  if (session_->stopping()) close_ = true;
  std::string head = std::move(head_);
  if (chunked_) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (body_allowed_) {
    head += "Content-Length: ";
    head += std::to_string(body_.size());
    head += "\r\n";
  }
  if (close_) head += "Connection: close\r\n";
  else if (version_ == 10) head += "Connection: keep-alive\r\n";
  head += "\r\n";

  std::string body, tail;
  if (body_allowed_ && !head_only_) {
    if (chunked_) {
      if (!body_.empty()) {
        char size[20];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", body_.size());
        head.append(size, n);
        tail = "\r\n";
      }
      tail += "0\r\n";
      for (const auto& [name, value] : trailers_.lines()) {
        bool ok = false;
        for (const auto& a : announced_) ok = ok || a == name;
        if (!ok) continue;
        tail += name;
        tail += ": ";
        tail += value;
        tail += "\r\n";
      }
      tail += "\r\n";
    }
    body = std::move(body_);
  }
  if (close_) slot->close_after = true;
  session_->Complete(slot, std::move(head), std::move(body), std::move(tail));
}

ReplyWriter::~ReplyWriter() {
  if (session_->loop_stopped()) {
    if (slot_) slot_->writer = nullptr;
    Abandon();
  }
  Finish();
}

bool ReplyWriter::client_gone() const { return session_->gone(); }

void ReplyWriter::OnClientGone(std::function<void()> cb) {
  if (finished_) return;
  gone_cb_ = std::move(cb);
  if (session_->gone()) NotifyGone();
}

void ReplyWriter::NotifyGone() {
  if (finished_ || !gone_cb_) return;
  // Posted, so the callback never runs inside the session's own step.
  asio::post(session_->executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->finished_ || !self->gone_cb_) return;
    auto cb = std::move(self->gone_cb_);
    self->gone_cb_ = nullptr;
    // Like the handler itself, a notice that throws must not end the loop.
    try {
      cb();
    } catch (const std::exception& e) {
      LogStderr("http: panic serving " + self->session_->remote() + ": " + e.what() + "\n(no stack)");
    } catch (...) {
      LogStderr("http: panic serving " + self->session_->remote() + ": unknown exception\n(no stack)");
    }
  });
}

asio::any_io_executor ReplyWriter::executor() { return session_->executor(); }

bool IsTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET:
    case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// HttpServer

struct HttpServer::Impl {
  Impl(EventLoops& l, Handler h)
      : loops(l), handler(std::make_shared<const Handler>(std::move(h))),
        sessions(std::make_shared<Sessions>(l)), acceptor(accept_loop), backoff(accept_loop), trim_timer(accept_loop),
        balance_timer(accept_loop) {}

  // Every kIdleTrimPeriod while accepting: hands the heap's free room back
  // once the loops have gone quiet (IdleTrim).
  void ArmTrim() {
    trim_timer.expires_after(kIdleTrimPeriod);
    trim_timer.async_wait([this](error_code ec) {
      if (ec || closed || !result.ok()) return;
      if (trim.Tick(sessions->WorkDone())) ReleaseHeap(loops);
      ArmTrim();
    });
  }

  // Every 100 ms while accepting, with two loops: the spared loop's share of
  // new connections follows the work the loops do (EventLoops::Rebalance).
  // Short enough to learn from a second of traffic before the next
  // connections arrive; a wake-up of the accept thread ten times a second
  // costs an idle gateway nothing it would notice.
  void ArmBalance() {
    if (loops.size() != 2) return;
    balance_timer.expires_after(std::chrono::milliseconds(100));
    balance_timer.async_wait([this](error_code ec) {
      if (ec || closed || !result.ok()) return;
      uint64_t served[2], conns[2];
      for (size_t i = 0; i < 2; ++i) {
        served[i] = sessions->work[i].n.load(std::memory_order_relaxed);
        conns[i] = sessions->work[i].open.load(std::memory_order_relaxed);
      }
      loops.Rebalance(served, conns);
      ArmBalance();
    });
  }

  void DoAccept() {
    asio::io_context& loop = loops.next();
    acceptor.async_accept(loop, [this, &loop](error_code ec, tcp::socket socket) {
      OnAccept(loop, ec, std::move(socket));
    });
  }

  void OnAccept(asio::io_context& loop, error_code ec, tcp::socket socket) {
    if (!ec) StartSession(loop, std::move(socket));
    if (closed) {
      result = UnavailableError("http: Server closed");
      return;
    }
    if (!ec) {
      delay = std::chrono::milliseconds(0);
      return DoAccept();
    }
    std::string text = "accept tcp " + local_text + ": accept4: " + ErrorText(ec);
    if (!IsTemporaryAcceptError(ec)) {
      result = UnavailableError(text);
      trim_timer.cancel();
      balance_timer.cancel();
      return;
    }
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay * 2, std::chrono::milliseconds(1000));
    LogStderr("http: Accept error: " + text + "; retrying in " + DurationText(delay));
    backoff.expires_after(delay);
    backoff.async_wait([this](error_code) {
      if (closed) {
        result = UnavailableError("http: Server closed");
        return;
      }
      DoAccept();
    });
  }

  void StartSession(asio::io_context& loop, tcp::socket socket) {
    auto session = std::make_shared<Session>(loop, std::move(socket), handler, sessions);
    asio::post(session->executor(), [session] { session->Start(); });
  }

  // On the accept loop. With `take_waiting`, the connections the system has
  // already accepted for us are taken first (and served as a stopping server
  // serves), so that a request sent just before a stop is answered, not reset.
  void StopAccepting(bool take_waiting) {
    closed = true;
    error_code ec;
    if (take_waiting && acceptor.is_open() && !acceptor.non_blocking(true, ec)) {
      for (int i = 0; i < 4096; ++i) {
        asio::io_context& loop = loops.next();
        tcp::socket socket(loop);
        if (acceptor.accept(socket, ec)) break;
        StartSession(loop, std::move(socket));
      }
    }
    acceptor.close(ec);
    backoff.cancel();
    trim_timer.cancel();
    balance_timer.cancel();
  }

  EventLoops& loops;
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<Sessions> sessions;  // shared with them: sessions may outlive the server
  std::atomic<bool> shutting_down{false};
  asio::io_context accept_loop{1};
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  asio::steady_timer trim_timer;
  asio::steady_timer balance_timer;
  IdleTrim trim;
  std::chrono::milliseconds delay{0};
  std::string local_text;  // "[::]:18890" as accept errors name the socket
  uint16_t port = 0;
  bool closed = false;  // accept loop only
  Status result;
};

HttpServer::HttpServer(EventLoops& loops, Handler handler) : impl_(new Impl(loops, std::move(handler))) {
  // Each loop makes its reactor (epoll and wake-up descriptors) when its
  // first socket service is needed. Do it now: the first connection handed
  // to a loop may arrive just when descriptors have run out.
  for (size_t i = 0; i < loops.size(); ++i) tcp::socket warm(loops.loop(i));
}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(int64_t port) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535)
    return UnavailableError(prefix + "address " + std::to_string(port) + ": invalid port");
  auto try_family = [&](bool v6, error_code& ec) -> std::string {
    tcp::acceptor& a = impl_->acceptor;
    error_code ignored;
    a.close(ignored);
    if (a.open(v6 ? tcp::v6() : tcp::v4(), ec)) return "socket: ";
    a.set_option(asio::socket_base::reuse_address(true), ignored);
    if (v6) a.set_option(asio::ip::v6_only(false), ignored);
    tcp::endpoint ep(v6 ? asio::ip::address(asio::ip::address_v6::any())
                        : asio::ip::address(asio::ip::address_v4::any()),
                     static_cast<uint16_t>(port));
    if (a.bind(ep, ec)) return "bind: ";
    if (a.listen(asio::socket_base::max_listen_connections, ec)) return "listen: ";
    return "";
  };
  error_code ec;
  std::string step = try_family(true, ec);
  if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available ||
      ec.value() == EPROTONOSUPPORT) {
    step = try_family(false, ec);
  }
  if (ec) {
    error_code ignored;
    impl_->acceptor.close(ignored);
    return UnavailableError(prefix + step + ErrorText(ec));
  }
  tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  impl_->port = local.port();
  impl_->local_text = (local.address().is_v6() ? "[::]:" : "0.0.0.0:") + std::to_string(local.port());
  return Status();
}

uint16_t HttpServer::port() const { return impl_->port; }

Status HttpServer::Serve() {
  impl_->DoAccept();
  impl_->ArmTrim();
  impl_->ArmBalance();
  impl_->accept_loop.run();
  impl_->accept_loop.restart();
  if (impl_->result.ok()) return UnavailableError("http: Server closed");
  return impl_->result;
}

void HttpServer::Shutdown(std::function<void()> stopped) {
  if (impl_->shutting_down.exchange(true)) return;
  Sessions& s = *impl_->sessions;
  s.stopped = std::move(stopped);
  // Held by this call and by each loop's step, so the stop is reported only
  // once every open session has been told.
  s.live.fetch_add(impl_->loops.size() + 1, std::memory_order_relaxed);
  s.stopping.store(true, std::memory_order_release);
  asio::post(impl_->accept_loop, [impl = impl_.get()] { impl->StopAccepting(true); });
  for (size_t i = 0; i < impl_->loops.size(); ++i) {
    asio::io_context& loop = impl_->loops.loop(i);
    asio::post(loop, [sessions = impl_->sessions, &loop] {
      auto& set = sessions->OpenOn(loop);
      std::vector<Session*> open(set.begin(), set.end());
      for (Session* session : open) session->Stop();
      sessions->Leave();
    });
  }
  s.Leave();
}

bool HttpServer::shutting_down() const { return impl_->shutting_down.load(); }

void HttpServer::Close() {
  asio::post(impl_->accept_loop, [impl = impl_.get()] { impl->StopAccepting(false); });
}

Status RaiseOpenFileLimit() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return InternalError(std::string("getrlimit: ") + std::strerror(errno));
  if (lim.rlim_cur == lim.rlim_max) return Status();
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return InternalError(std::string("setrlimit: ") + std::strerror(errno));
  return Status();
}

}  // namespace kova::gateway
