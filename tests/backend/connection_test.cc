// Connection life with scripted transports and a manual clock: the
// reconnect schedule, fail-fast and waiting calls, the SETTINGS rule, close.
// Single-threaded: the test drives the loop with poll().
#include "backend/connection.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "log/rpc_log.h"
#include "tests/backend/support.h"

namespace kova::backend {
namespace {

using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::TestEnv;

const char kRefused[] = "dial tcp 10.0.0.1:1: connect: connection refused";
const char kTfMessage[] =
    "all SubConns are in TransientFailure, latest connection error: connection error: desc = \"transport: Error "
    "while dialing dial tcp 10.0.0.1:1: connect: connection refused\"";

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : env_(loop_) { env_.fake = true; }
  ~ConnectionTest() override {
    if (conn_) conn_->Close();
    Poll();
  }

  void Open(std::string endpoint = "backend.test:1") {
    DialOptions opts;
    opts.env = &env_;
    opts.proxy = ProxyEnvironment{};
    auto c = Connection::Open(loop_, std::move(endpoint), opts);
    ASSERT_TRUE(c.ok());
    conn_ = *c;
    Poll();
  }
  void Poll() {
    loop_.restart();
    loop_.poll();
  }
  void Advance(std::chrono::nanoseconds d) {
    env_.clock_.Advance(d);
    Poll();
  }
  // Starts a call; its result lands in *out once the loop has run.
  std::shared_ptr<Call> Start(std::optional<CallResult>* out, CallOptions opts = {}) {
    return conn_->StartUnary("/protocol.Wallet/GetNowBlock", "", std::move(opts), loop_.get_executor(),
                             [out](CallResult r) { *out = std::move(r); });
  }
  FakeTransport& Last() { return static_cast<FakeTransport&>(*env_.made.back().second); }

  boost::asio::io_context loop_;
  TestEnv env_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, RetriesFollowTheBackoffScheduleUpToTheCeiling) {
  env_.next_dial = {kRefused, false};
  env_.random_ = 0.0;  // jitter factor 0.8
  Open();
  ASSERT_EQ(env_.made.size(), 1u);  // connecting starts without a call
  EXPECT_EQ(conn_->state(), ConnectivityState::kTransientFailure);
  for (int n = 0; n < 14; ++n) {
    auto delay = BackoffDelay(n, [] { return 0.0; });
    Advance(delay - 1ns);
    ASSERT_EQ(env_.made.size(), static_cast<size_t>(n + 1)) << "retry " << n << " came early";
    Advance(1ns);
    ASSERT_EQ(env_.made.size(), static_cast<size_t>(n + 2)) << "retry " << n << " did not come";
    EXPECT_EQ(env_.made[n + 1].first - env_.made[n].first, delay);
  }
  // The last gaps sit at the ceiling: 120 s x 0.8.
  EXPECT_EQ(env_.made[14].first - env_.made[13].first, 96s);
}

TEST_F(ConnectionTest, CallsInTransientFailureFailAtOnceWithTheLastError) {
  env_.next_dial = {kRefused, false};
  Open();
  std::optional<CallResult> r;
  Start(&r);
  Poll();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, UnavailableError(kTfMessage));
  EXPECT_TRUE(r->header.empty());
  EXPECT_TRUE(r->trailer.empty());
}

TEST_F(ConnectionTest, CallsWhileConnectingWaitForTheAttempt) {
  env_.hold_connect = true;
  Open();
  EXPECT_EQ(conn_->state(), ConnectivityState::kConnecting);

  std::optional<CallResult> with_deadline, cancelled, plain;
  CallOptions opts;
  opts.deadline = env_.clock_.Now() + 5s;
  Start(&with_deadline, opts);
  auto handle = Start(&cancelled);
  Start(&plain);
  Poll();
  EXPECT_FALSE(with_deadline || cancelled || plain);

  handle->Cancel();
  Poll();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, CanceledError("context canceled"));

  Advance(5s);
  ASSERT_TRUE(with_deadline);
  EXPECT_EQ(with_deadline->status, DeadlineExceededError("context deadline exceeded"));
  EXPECT_FALSE(plain);

  // The attempt's own deadline (20 s) fails it, and the waiting call with it.
  Advance(15s);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status.code(), Code::kUnavailable);
  EXPECT_EQ(plain->status.message(),
            "all SubConns are in TransientFailure, latest connection error: connection error: desc = "
            "\"transport: Error while dialing dial tcp backend.test:1: i/o timeout\"");
}

TEST_F(ConnectionTest, OnlyTheBackendsSettingsResetTheRetryCount) {
  const std::string kSettings("\0\0\0\x04\0\0\0\0\0", 9);
  Open();
  ASSERT_EQ(env_.made.size(), 1u);
  EXPECT_EQ(conn_->state(), ConnectivityState::kReady);  // preface written
  EXPECT_EQ(Last().written_.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(Last().written_.substr(24, 9), kSettings);  // announcing only the protocol defaults

  // Lost before any SETTINGS: a failed attempt, retried after its delay.
  Advance(500ms);
  Last().End("EOF");
  Poll();
  EXPECT_EQ(env_.made.size(), 1u);
  Advance(500ms);
  ASSERT_EQ(env_.made.size(), 2u);

  // With the backend's SETTINGS in, a lost connection is redialled at once.
  Last().Deliver(kSettings);
  Poll();
  Last().End("EOF");
  Poll();
  ASSERT_EQ(env_.made.size(), 3u);
  EXPECT_EQ(env_.made[2].first, env_.made[1].first);

  // ... from retry 0: a failure now waits 1 s, not 1.6^2 s.
  env_.next_dial = {kRefused, false};
  Last().End("EOF");  // attempt 3 had no SETTINGS
  Poll();
  Advance(1s);
  EXPECT_EQ(env_.made.size(), 4u);
}

TEST_F(ConnectionTest, ReadyWithoutSettingsTimesOutAtTheAttemptDeadline) {
  Open();
  EXPECT_EQ(conn_->state(), ConnectivityState::kReady);
  Advance(20s - 1ns);
  EXPECT_EQ(env_.made.size(), 1u);
  Advance(1ns);
  // Failed attempt; its 1 s delay has long passed, so the next one follows.
  EXPECT_EQ(env_.made.size(), 2u);
}

TEST_F(ConnectionTest, CloseEndsWaitingAndLaterCallsAndIsFinal) {
  env_.hold_connect = true;
  Open();
  std::optional<CallResult> waiting, later;
  Start(&waiting);
  Poll();
  EXPECT_TRUE(conn_->Close().ok());
  Poll();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->status, CanceledError("grpc: the client connection is closing"));
  EXPECT_EQ(conn_->state(), ConnectivityState::kShutdown);
  Start(&later);
  Poll();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, CanceledError("grpc: the client connection is closing"));
  EXPECT_EQ(conn_->Close(), CanceledError("grpc: the client connection is closing"));
  Advance(200s);
  EXPECT_EQ(env_.made.size(), 1u);  // no reconnection after shutdown
}

TEST_F(ConnectionTest, DnsTargetsLookTheNameUpAgainEveryThirtyMinutes) {
  Open("dns:///backend.test:1");
  ASSERT_EQ(conn_->state(), ConnectivityState::kReady);
  Last().Deliver(std::string("\0\0\0\x04\0\0\0\0\0", 9));  // the backend's SETTINGS
  Poll();
  env_.resolved = {"10.0.0.9:1", "10.0.0.1:1"};  // still leads to our peer
  Advance(30min - 1ns);
  EXPECT_EQ(env_.resolves, 0);
  Advance(1ns);
  EXPECT_EQ(env_.resolves, 1);
  EXPECT_EQ(env_.made.size(), 1u);
  env_.resolved = {"10.0.0.2:1"};  // moved: connect again
  Advance(30min);
  EXPECT_EQ(env_.resolves, 2);
  EXPECT_EQ(env_.made.size(), 2u);
  EXPECT_EQ(static_cast<FakeTransport&>(*env_.made[1].second).host_, "backend.test");
}

TEST_F(ConnectionTest, AFailedNameLookupIsAnErrorLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  rpclog::SetConfigForTesting({});
  rpclog::SetOutputFdForTesting(fds[1]);
  env_.next_dial = {"dial tcp: lookup nosuch.test: host not found", true};
  Open("nosuch.test:1");
  rpclog::SetOutputFdForTesting(2);
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string line(buf, n);
  EXPECT_EQ(line.substr(0, 7), "ERROR: ");
  EXPECT_NE(line.find("failed to resolve the backend address nosuch.test:1: dial tcp: lookup nosuch.test: host not "
                      "found\n"),
            std::string::npos)
      << line;
}

TEST_F(ConnectionTest, OpenRefusesTargetsThatCannotBeResolvedAndMissingSecurity) {
  DialOptions opts;
  opts.env = &env_;
  EXPECT_FALSE(Connection::Open(loop_, "dns:///a:1:2", opts).ok());
  opts.plaintext = false;
  EXPECT_FALSE(Connection::Open(loop_, "localhost:1", opts).ok());
}

}  // namespace
}  // namespace kova::backend
