// Shared fakes for the backend tests: a manual clock, an Env whose
// transports are real loopback sockets or scripted in-memory ones, a
// scriptable HTTP/2 server on nghttp2, a CONNECT proxy, and a helper that
// makes one call and waits for its completion (bounded).
#ifndef KOVA_TESTS_BACKEND_SUPPORT_H_
#define KOVA_TESTS_BACKEND_SUPPORT_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "backend/connection.h"
#include "backend/env.h"
#include "backend/protocol.h"

namespace kova {
// Readable statuses in test failures.
inline void PrintTo(const Status& s, std::ostream* os) {
  *os << s.ToString();
  for (const auto& d : s.details()) *os << " [" << d.type_url << "]";
}
}  // namespace kova

namespace kova::backend::testing {

// Time moves only on Advance(). Due timers run on the loop, in order.
class ManualClock : public Clock {
 public:
  explicit ManualClock(boost::asio::io_context& loop) : loop_(loop) {}
  TimePoint Now() override { return now_; }
  std::unique_ptr<Timer> NewTimer() override;
  // REQUIRES: called on the loop's thread (see RunOnLoop).
  void Advance(std::chrono::nanoseconds d);

  struct Entry {
    uint64_t gen;
    std::function<void()> fn;
  };
  boost::asio::io_context& loop_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  std::multimap<TimePoint, std::pair<void*, Entry>> armed_;
  std::map<void*, uint64_t> gens_;
};

// A scripted transport: connects with the next queued result and records
// what is written; tests push bytes in with Deliver().
class FakeTransport : public Transport {
 public:
  void Connect(const std::string& host, const std::string& port,
               std::function<void(const DialError&)> done) override;
  void Write(std::string bytes, std::function<void(const std::string&)> done) override;
  void StartReading(std::function<void(const uint8_t*, size_t)> on_data,
                    std::function<void(const std::string&)> on_end) override;
  void Close() override { closed_ = true; }
  std::string RemoteAddress() const override { return closed_ ? "" : "10.0.0.1:1"; }

  void Deliver(std::string_view bytes) {
    if (!closed_ && on_data_) on_data_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void End(const std::string& why) {
    if (!closed_ && on_end_) on_end_(why);
  }

  boost::asio::io_context* loop_ = nullptr;
  bool hold_ = false;
  DialError result_;
  std::string host_, port_;
  std::string written_;
  bool closed_ = false;
  std::function<void(const uint8_t*, size_t)> on_data_;
  std::function<void(const std::string&)> on_end_;
};

// Manual clock and fixed jitter; transports are real TCP unless `fake` is
// set, in which case each NewTransport hands out a FakeTransport whose
// connect result is `next_dial`.
class TestEnv : public Env {
 public:
  explicit TestEnv(boost::asio::io_context& loop) : loop_(loop), clock_(loop) {}
  std::shared_ptr<Transport> NewTransport() override;
  Clock& clock() override { return clock_; }
  double Random() override { return random_; }
  void Resolve(const std::string& host, const std::string& port,
               std::function<void(std::vector<std::string>, std::string)> done) override {
    ++resolves;
    done(resolved, "");
  }
  std::vector<std::string> resolved;  // what Resolve answers
  int resolves = 0;

  boost::asio::io_context& loop_;
  ManualClock clock_;
  double random_ = 0.5;
  bool fake = false;
  bool hold_connect = false;  // fake connects never complete
  DialError next_dial;
  // Every transport handed out, with the clock's time at its creation.
  std::vector<std::pair<TimePoint, std::shared_ptr<Transport>>> made;
  std::atomic<int> made_count{0};
};

// One loop on its own thread, stopped and joined on destruction.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  boost::asio::io_context& loop() { return loop_; }
  // Runs `fn` on the loop and waits for it (bounded: 10 s).
  void Run(std::function<void()> fn);

 private:
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

// Makes one call and waits (bounded: 10 s) for its completion.
CallResult CallAndWait(Connection& conn, std::string_view method, std::string request, CallOptions options = {},
                       std::shared_ptr<Call>* handle = nullptr, std::function<void()> after_start = nullptr);

// Starts a call whose result can be collected later.
class PendingCall {
 public:
  PendingCall(Connection& conn, std::string_view method, std::string request, CallOptions options = {});
  // Waits (bounded: 10 s).
  CallResult Wait();
  std::shared_ptr<Call> handle;

 private:
  // Shared with the completion, which may outlive a test that gave up.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CallResult> result;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// Polls `pred` every millisecond for at most 10 s; true when it held.
bool WaitFor(const std::function<bool()>& pred);

// --- Scriptable HTTP/2 server -------------------------------------------

struct H2Request {
  std::vector<HeaderField> headers;
  std::vector<std::string> never_indexed;  // names the client marked so
  std::string body;  // DATA bytes as received (framed)
  std::string Header(std::string_view name) const;
};

struct H2Reply {
  std::vector<HeaderField> headers;  // first block
  bool trailers_only = false;        // the first block ends the stream
  std::string body;                  // DATA bytes, sent as they are
  std::vector<HeaderField> trailers;  // empty: the DATA ends the stream
  std::optional<uint32_t> rst;       // reset the stream (after anything above)
  bool close_connection = false;     // drop the connection at once
  bool hold = false;                 // never answer
  // Send GOAWAY with this last stream id (after answering, unless `hold`).
  std::optional<int32_t> goaway;
  // Padding bytes (0..255) for each HEADERS and DATA frame, as far as the
  // frame size and window leave room; 0 still sets the PADDED flag.
  std::optional<size_t> pad;
  // At most this many body bytes per DATA frame (0: as many as fit).
  size_t data_frame = 0;
};

// What the server announces in its first SETTINGS frame; an unset value is
// left out, so the protocol default holds.
struct H2Settings {
  std::optional<uint32_t> max_concurrent_streams = std::nullopt;
  std::optional<uint32_t> initial_window_size = std::nullopt;
  std::optional<uint32_t> max_frame_size = std::nullopt;
  std::optional<uint32_t> header_table_size = std::nullopt;
};

// The usual gRPC answer: 200, application/grpc, `message` framed, and
// trailers with grpc-status 0 plus `trailers`.
H2Reply GrpcOk(std::string message, std::vector<HeaderField> headers = {},
               std::vector<HeaderField> trailers = {});

class H2Server {
 public:
  using Script = std::function<H2Reply(const H2Request&)>;
  explicit H2Server(Script script, int port = 0, H2Settings settings = {});
  H2Server(Script script, H2Settings settings);
  ~H2Server();
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // RST_STREAM frames received from clients.
  int resets() const { return resets_.load(); }
  std::vector<H2Request> requests();
  // Closes every accepted connection (the listener stays).
  void DropConnections();
  // Closes only the i-th accepted connection.
  void DropConnection(size_t i);
  void SetScript(Script s);

  struct Session;

 private:
  void Accept();
  boost::asio::io_context loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  H2Settings settings_;
  std::atomic<int> connections_{0};
  std::atomic<int> resets_{0};
  std::mutex mu_;
  Script script_;
  std::vector<H2Request> requests_;
  std::vector<std::weak_ptr<Session>> sessions_;
  std::thread thread_;
  friend struct Session;
};

// --- CONNECT proxy ----------------------------------------------------------

// Answers each CONNECT with `answer`; on a 200 it pipes the connection to
// 127.0.0.1:`upstream_port`. Records each request head.
class ConnectProxy {
 public:
  ConnectProxy(int upstream_port, std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n");
  ~ConnectProxy();
  int port() const { return port_; }
  std::vector<std::string> heads();

 private:
  void Accept();
  boost::asio::io_context loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  int upstream_port_;
  std::string answer_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace kova::backend::testing

#endif  // KOVA_TESTS_BACKEND_SUPPORT_H_
