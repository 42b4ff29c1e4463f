/*
 * Drives the client under test with a clock moved by hand, a transport that records writes and
 * answers dials as told, and real loopback peers: an HTTP/2 server and a CONNECT proxy. The server
 * collects a request per stream, hands it to the test's script when the client ends its side, and
 * lets nghttp2 pull the scripted reply. Server and proxy each run their handlers on one loop
 * thread. What tests read or replace from outside, such as requests, script and proxy heads, is
 * guarded by a mutex.
 */
#include "tests/backend/support.h"

#include <chrono>
#include <future>

#include <nghttp2/nghttp2.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/write.hpp>

namespace kova::backend::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// Shared by all timers so that a number is not used twice. A new timer may get the address of a
// destroyed one, and an old entry for that address must not match it. The counter is plain, so
// timers must not be armed on two threads at once.
uint64_t g_timer_gen = 0;

// Entries are not removed from armed_ on cancel or re-arm. gens_ holds the generation that
// currently counts for a timer, and an entry with another one is skipped when its time comes. The
// clock must outlive its timers.
class ManualTimer : public Timer {
 public:
  explicit ManualTimer(ManualClock* clock) : clock_(clock) {}
  // Without an entry in gens_, callbacks still queued for this timer find nothing and do not run.
  ~ManualTimer() override { clock_->gens_.erase(this); }
  void Arm(TimePoint when, std::function<void()> fn) override {
    uint64_t gen = ++g_timer_gen;
    clock_->gens_[this] = gen;
    if (when <= clock_->now_) {
      // Posted even when already due, so that fn does not run inside Arm. self serves as a lookup
      // key and is not dereferenced, since the timer may be gone by then.
      asio::post(clock_->loop_, [clock = clock_, self = this, gen, fn = std::move(fn)] {
        auto it = clock->gens_.find(self);
        if (it != clock->gens_.end() && it->second == gen) fn();
      });
      return;
    }
    clock_->armed_.emplace(when, std::make_pair(static_cast<void*>(this), ManualClock::Entry{gen, std::move(fn)}));
  }
  // Takes a fresh generation that no queued callback carries.
  void Cancel() override { clock_->gens_[this] = ++g_timer_gen; }

 private:
  ManualClock* clock_;
};
}  // namespace

std::unique_ptr<Timer> ManualClock::NewTimer() { return std::make_unique<ManualTimer>(this); }

// Runs due callbacks in time order, with now_ set to the moment each was due. A callback may arm
// again within the span: from 0, advancing 10 s with a timer that re-arms every 3 s fires at 3, 6
// and 9 and ends at 10.
void ManualClock::Advance(std::chrono::nanoseconds d) {
  TimePoint target = now_ + d;
  while (!armed_.empty() && armed_.begin()->first <= target) {
    // Taken out before it runs, so the callback can change armed_ or destroy its timer while the
    // function stays alive in node.
    auto node = armed_.extract(armed_.begin());
    if (node.key() > now_) now_ = node.key();
    void* owner = node.mapped().first;
    auto it = gens_.find(owner);
    if (it != gens_.end() && it->second == node.mapped().second.gen) node.mapped().second.fn();
  }
  now_ = target;
}

// With hold_ set, done is dropped, which looks to the caller like a dial that hangs. Otherwise it
// runs later on the loop, not inside this call.
void FakeTransport::Connect(const std::string& host, const std::string& port,
                            std::function<void(const DialError&)> done) {
  host_ = host;
  port_ = port;
  if (hold_) return;
  asio::post(*loop_, [this, done = std::move(done)] {
    // Tested when the handler runs, so a close after the dial began still suppresses the answer.
    if (!closed_) done(result_);
  });
}

// The bytes are recorded at once, while completion comes through the loop.
void FakeTransport::Write(std::string bytes, std::function<void(const std::string&)> done) {
  written_ += bytes;
  asio::post(*loop_, [this, done = std::move(done)] {
    if (!closed_) done("");
  });
}

void FakeTransport::StartReading(std::function<void(const uint8_t*, size_t)> on_data,
                                 std::function<void(const std::string&)> on_end) {
  on_data_ = std::move(on_data);
  on_end_ = std::move(on_end);
}

// The settings are copied into the transport here, so a test must set them before the client
// dials.
std::shared_ptr<Transport> TestEnv::NewTransport() {
  std::shared_ptr<Transport> t;
  if (fake) {
    auto f = std::make_shared<FakeTransport>();
    f->loop_ = &loop_;
    f->result_ = next_dial;
    f->hold_ = hold_connect;
    t = f;
  } else {
    t = NewTcpTransport(loop_);
  }
  made.emplace_back(clock_.Now(), t);
  // Raised after the entry is added, so a thread that sees the new count finds the transport in
  // made.
  made_count.fetch_add(1);
  return t;
}

// The guard keeps run() from returning while the loop has no work. loop_ must be declared before
// the other two, since both use it.
LoopThread::LoopThread() : guard_(asio::make_work_guard(loop_)), thread_([this] { loop_.run(); }) {}

LoopThread::~LoopThread() {
  // The thread has to be joined before the loop it runs on is destroyed.
  guard_.reset();
  loop_.stop();
  thread_.join();
}

// Blocks until fn has run on the loop thread, which is why capturing by reference works. Calling
// it from that thread would wait for itself.
void LoopThread::Run(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(loop_, [&] {
    fn();
    done.set_value();
  });
  // Returning here would leave the posted handler with references to a dead stack frame, so a
  // timeout ends the process.
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
}

// Polls on the caller's thread for at least 10 s before giving up, so pred must be cheap and able
// to run many times.
bool WaitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

PendingCall::PendingCall(Connection& conn, std::string_view method, std::string request, CallOptions options) {
  // The callback shares the slot, so a result arriving after this object is gone still has
  // somewhere to go. It runs on the system executor, not on the caller's thread.
  handle = conn.StartUnary(method, std::move(request), std::move(options), asio::system_executor(),
                           [slot = slot_](CallResult r) {
                             std::lock_guard<std::mutex> l(slot->mu);
                             slot->result = std::move(r);
                             slot->cv.notify_all();
                           });
}

CallResult PendingCall::Wait() {
  std::unique_lock<std::mutex> l(slot_->mu);
  if (!slot_->cv.wait_for(l, std::chrono::seconds(10), [this] { return slot_->result.has_value(); })) {
    // A timeout gives a status with its own text, so that it reads differently from a real failure
    // in the test output.
    CallResult r;
    r.status = Status(Code::kUnknown, "test: the call did not complete");
    return r;
  }
  // Copied out, so a second Wait returns the same result.
  return *slot_->result;
}

CallResult CallAndWait(Connection& conn, std::string_view method, std::string request, CallOptions options,
                       std::shared_ptr<Call>* handle, std::function<void()> after_start) {
  PendingCall call(conn, method, std::move(request), std::move(options));
  // Handed out before after_start runs, so that the hook can already act on the call.
  if (handle != nullptr) *handle = call.handle;
  if (after_start) after_start();
  return call.Wait();
}

// Gives the first match; an absent header and an empty one look the same.
std::string H2Request::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name == name) return h.value;
  return "";
}

// Extras go after the fixed fields, and the message gets its five-byte prefix here, so callers
// pass it unframed.
H2Reply GrpcOk(std::string message, std::vector<HeaderField> headers, std::vector<HeaderField> trailers) {
  H2Reply r;
  r.headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  for (auto& h : headers) r.headers.push_back(std::move(h));
  r.body = FrameMessage(message);
  r.trailers = {{"grpc-status", "0"}};
  for (auto& t : trailers) r.trailers.push_back(std::move(t));
  return r;
}

// --- H2Server ---------------------------------------------------------------

struct H2Server::Session : std::enable_shared_from_this<H2Server::Session> {
  struct Stream {
    H2Request request;
    H2Reply reply;
    size_t sent = 0;
  };

  Session(H2Server* server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}
  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  void Start() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &OnClose);
    nghttp2_session_callbacks_set_select_padding_callback(cb, &SelectPadding);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Turns off nghttp2's own HTTP message checks, so that requests breaking those rules still
    // reach the script.
    nghttp2_option_set_no_http_messaging(opt, 1);
    // Header blocks up to 256 KiB, not nghttp2's 64 KiB, for the client's limits to be the ones tested.
    nghttp2_option_set_max_send_header_block_length(opt, 256 << 10);
    nghttp2_session_server_new2(&session_, cb, this, opt);
    // The session has taken its own copies of the options and callbacks by now.
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // Only values the test set are listed. An empty list still sends the SETTINGS frame that
    // HTTP/2 expects first.
    std::vector<nghttp2_settings_entry> iv;
    const H2Settings& set = server_->settings_;
    if (set.max_concurrent_streams)
      iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *set.max_concurrent_streams});
    if (set.initial_window_size) iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *set.initial_window_size});
    if (set.max_frame_size) iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, *set.max_frame_size});
    if (set.header_table_size) iv.push_back({NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, *set.header_table_size});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    Flush();
    DoRead();
  }

  // A read still pending ends with an error, and its handler then drops its hold on the session.
  void Close() {
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
  }

  void DoRead() {
    // The pending handler owns the session, since the server keeps just weak pointers. When
    // reading stops and no write is left, the session is destroyed.
    socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec || self->closed_) {
        self->closed_ = true;
        return;
      }
      // Runs the callbacks below before it returns, including Answer, which may close the
      // connection; hence the second look at closed_.
      ssize_t rv = nghttp2_session_mem_recv(self->session_, self->buf_.data(), n);
      if (rv < 0 || self->closed_) {
        self->Close();
        return;
      }
      self->Flush();
      self->DoRead();
    });
  }

  void Flush() {
    if (closed_) return;
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      // Copied because nghttp2 keeps the data valid only until the next send call.
      out_.append(reinterpret_cast<const char*>(data), n);
    }
    // One write at a time, or bytes from two writes could mix. Output that gathers meanwhile waits
    // in out_ for the handler's own Flush.
    if (writing_ || out_.empty()) return;
    writing_ = true;
    // Owned by the handler too, so the buffer lives until the write is done.
    auto chunk = std::make_shared<std::string>(std::move(out_));
    out_.clear();
    asio::async_write(socket_, asio::buffer(*chunk),
                      [self = shared_from_this(), chunk](boost::system::error_code ec, size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->closed_ = true;
                          return;
                        }
                        self->Flush();
                      });
  }

  // The entries point into fields, which must stay unchanged until the submit call has copied
  // them.
  static std::vector<nghttp2_nv> Nva(std::vector<HeaderField>& fields) {
    std::vector<nghttp2_nv> nva;
    for (auto& f : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(f.name.data()), reinterpret_cast<uint8_t*>(f.value.data()),
                     f.name.size(), f.value.size(), NGHTTP2_NV_FLAG_NONE});
    return nva;
  }

  // Runs once the client has ended its side. The checks are in order of force: closing beats
  // everything, a GOAWAY goes out even when the reply is held, and a reset can go with or without
  // headers.
  void Answer(int32_t id) {
    auto& st = streams_[id];
    H2Server::Script script;
    {
      // Held just for the copies; the script runs unlocked and may call requests() or SetScript.
      // The request is stored first, so whoever sees the reply also finds the request.
      std::lock_guard<std::mutex> l(server_->mu_);
      server_->requests_.push_back(st.request);
      script = server_->script_;
    }
    st.reply = script(st.request);
    H2Reply& r = st.reply;
    if (r.close_connection) {
      Close();
      return;
    }
    if (r.goaway) nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, *r.goaway, NGHTTP2_NO_ERROR, nullptr, 0);
    if (r.hold) return;
    if (!r.headers.empty()) {
      auto nva = Nva(r.headers);
      if (r.trailers_only) {
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_STREAM, id, nullptr, nva.data(), nva.size(), nullptr);
      } else if (r.rst) {
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(), nullptr);
      } else {
        nghttp2_data_provider prd;
        // Points into streams_, a map whose elements do not move; the entry stays until OnClose.
        prd.source.ptr = &st;
        prd.read_callback = &ReadBody;
        nghttp2_submit_response(session_, id, nva.data(), nva.size(), &prd);
      }
    }
    if (r.rst) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, *r.rst);
  }

  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    const H2Reply& r = st->reply;
    // Leave room for the padding, which would otherwise only fit the last frame.
    if (r.pad) length = length > *r.pad + 1 ? length - *r.pad - 1 : 1;
    // Zero means no limit. A 10-byte body with a limit of 4 goes out as 4, 4 and 2 bytes, and the
    // third call also marks the end.
    if (r.data_frame > 0) length = std::min(length, r.data_frame);
    size_t n = std::min(length, st->reply.body.size() - st->sent);
    memcpy(buf, st->reply.body.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->reply.body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // The stream must stay open after the last DATA frame, as the trailers follow and end it.
      // Without trailers that DATA frame ends it itself.
      if (!st->reply.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nva = Nva(st->reply.trailers);
        nghttp2_submit_trailer(s, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Returns the padded payload size, including the byte that holds the pad length: 100 bytes with
  // a pad of 10 give 111. Returning the plain length means no padding. One byte cannot state more
  // than 255.
  static ssize_t SelectPadding(nghttp2_session*, const nghttp2_frame* f, size_t max_payloadlen, void* ud) {
    auto* self = static_cast<Session*>(ud);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end() || !it->second.reply.pad) return static_cast<ssize_t>(f->hd.length);
    size_t pad = std::min<size_t>(*it->second.reply.pad, 255);
    return static_cast<ssize_t>(std::min(f->hd.length + 1 + pad, max_payloadlen));
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Session*>(ud);
    if (f->hd.type == NGHTTP2_HEADERS) self->streams_[f->hd.stream_id];
    return 0;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t flags, void* ud) {
    auto* self = static_cast<Session*>(ud);
    H2Request& req = self->streams_[f->hd.stream_id].request;
    req.headers.push_back(
        {std::string(reinterpret_cast<const char*>(n), nl), std::string(reinterpret_cast<const char*>(v), vl)});
    // Set when the client marked the field as not to be indexed by header compression, which tests
    // can then check.
    if (flags & NGHTTP2_NV_FLAG_NO_INDEX) req.never_indexed.push_back(req.headers.back().name);
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* ud) {
    auto* self = static_cast<Session*>(ud);
    self->streams_[id].request.body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  // A request can end on its HEADERS frame or on DATA, so both are tested. The resets counted are
  // those the client sent.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* self = static_cast<Session*>(ud);
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      self->Answer(f->hd.stream_id);
    if (f->hd.type == NGHTTP2_RST_STREAM) self->server_->resets_.fetch_add(1);
    return 0;
  }
  // Frees the reply body as well; nghttp2 no longer asks for data of a closed stream.
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    static_cast<Session*>(ud)->streams_.erase(id);
    return 0;
  }

  H2Server* server_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::array<uint8_t, 65536> buf_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
  std::map<int32_t, Stream> streams_;
};

H2Server::H2Server(Script script, H2Settings settings) : H2Server(std::move(script), 0, settings) {}

H2Server::H2Server(Script script, int port, H2Settings settings)
    : acceptor_(loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
      settings_(settings),
      script_(std::move(script)) {
  // Port 0 lets the system choose, so the real number is read back.
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, otherwise run() could find no work and return.
  Accept();
  thread_ = std::thread([this] { loop_.run(); });
}

H2Server::~H2Server() {
  asio::post(loop_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& w : sessions_)
      if (auto s = w.lock()) s->Close();
  });
  loop_.stop();
  // The handlers use this object, so its members may go only after the thread has ended.
  thread_.join();
}

void H2Server::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    connections_.fetch_add(1);
    auto s = std::make_shared<Session>(this, std::move(socket));
    // Entries are not removed when a session ends, so an index stays the position in order of
    // acceptance.
    sessions_.push_back(s);
    s->Start();
    Accept();
  });
}

std::vector<H2Request> H2Server::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void H2Server::SetScript(Script s) {
  std::lock_guard<std::mutex> l(mu_);
  script_ = std::move(s);
}

// Sessions belong to the loop thread, so the closing is posted there and waited for. A script runs
// on that thread and must not call this.
void H2Server::DropConnections() {
  std::promise<void> done;
  asio::post(loop_, [&] {
    for (auto& w : sessions_)
      if (auto s = w.lock()) s->Close();
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(10));
}

void H2Server::DropConnection(size_t i) {
  std::promise<void> done;
  asio::post(loop_, [&] {
    // An index out of range or a session already gone is ignored.
    if (i < sessions_.size())
      if (auto s = sessions_[i].lock()) s->Close();
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(10));
}

// --- ConnectProxy ---------------------------------------------------------

namespace {
// Each direction has its own buffer and its own chain of reads and writes. The pending handlers
// own the pipe, so the socket and buffer references stay valid, and both sockets close when the
// last chain ends.
struct Pipe : std::enable_shared_from_this<Pipe> {
  Pipe(tcp::socket a, tcp::socket b) : a_(std::move(a)), b_(std::move(b)) {}
  void Start() {
    Pump(a_, b_, buf_a_);
    Pump(b_, a_, buf_b_);
  }
  void Pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                boost::system::error_code ec, size_t n) {
      if (ec) {
        boost::system::error_code ignored;
        // Passes on the end of one direction alone; the other may still carry data.
        to.shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      asio::async_write(to, asio::buffer(buf.data(), n),
                        [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                          // The next read waits for this write because both use the same buffer.
                          if (!ec) self->Pump(from, to, buf);
                        });
    });
  }
  tcp::socket a_, b_;
  std::array<char, 16384> buf_a_, buf_b_;
};
}  // namespace

ConnectProxy::ConnectProxy(int upstream_port, std::string answer)
    : acceptor_(loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      upstream_port_(upstream_port),
      answer_(std::move(answer)) {
  port_ = acceptor_.local_endpoint().port();
  Accept();
  thread_ = std::thread([this] { loop_.run(); });
}

ConnectProxy::~ConnectProxy() {
  loop_.stop();
  thread_.join();
}

std::vector<std::string> ConnectProxy::heads() {
  std::lock_guard<std::mutex> l(mu_);
  return heads_;
}

void ConnectProxy::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    auto buf = std::make_shared<asio::streambuf>();
    asio::async_read_until(*client, *buf, "\r\n\r\n", [this, client, buf](boost::system::error_code ec, size_t n) {
      if (ec) return;
      // The read may have gone past the blank line; n counts just the bytes through it.
      std::string all(asio::buffers_begin(buf->data()), asio::buffers_end(buf->data()));
      {
        std::lock_guard<std::mutex> l(mu_);
        heads_.push_back(all.substr(0, n));
      }
      std::string rest = all.substr(n);
      boost::system::error_code wec;
      asio::write(*client, asio::buffer(answer_), wec);
      // An answer that does not start with this text is sent as it stands and the connection
      // closed, without a tunnel.
      if (wec || answer_.rfind("HTTP/1.1 200", 0) != 0) {
        client->close(wec);
        return;
      }
      tcp::socket upstream(loop_);
      upstream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream_port_), wec);
      if (wec) return;
      // Bytes the client sent right after its request head must reach the upstream before the pipe
      // starts, or they would be lost or out of order.
      if (!rest.empty()) asio::write(upstream, asio::buffer(rest), wec);
      std::make_shared<Pipe>(std::move(*client), std::move(upstream))->Start();
    });
    Accept();
  });
}

}  // namespace kova::backend::testing
