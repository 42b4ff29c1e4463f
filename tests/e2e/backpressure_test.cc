// build/kova_http with clients that pipeline and do not read: a connection
// has at most kMaxInService requests in service (called and not yet written
// out), so it starts no backend call beyond them, and its burst does not
// hold back another client's call on the shared backend connection.
// Progress is shown by the order of events (what the backend has seen when
// another client is answered), never by timing.
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/http_server.h"
#include "tests/e2e/fault_client.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/e2e/support.h"

namespace kova::e2e {
namespace {

using gateway::kMaxInService;
using std::chrono::seconds;

// Block numbers from kBurst up belong to the pipelining client.
constexpr int64_t kBurst = kLargeReply;

class BackPressure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new ScriptedBackend(Echo(std::shared_future<void>()));
    gateway_ = new GatewayProcess(backend_->port());
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete backend_;
  }
  void SetUp() override {
    ASSERT_TRUE(gateway_->running());
    backend_->set_script(Echo(std::shared_future<void>()));
    backend_->clear_calls();
  }
  static int port() { return gateway_->port(); }

  // Each call gets the block it asked for; the burst's wait for `release`
  // when it is valid.
  static ScriptedBackend::Script Echo(std::shared_future<void> release) {
    return [release](const RecordedCall& call) {
      ScriptedReply r;
      const int64_t n = RequestedNumber(call.request);
      r.reply = BlockWire(n);
      if (n >= kBurst) r.release = release;
      return r;
    };
  }

  // Calls the backend has seen for the burst's block numbers.
  static size_t BurstCalls() {
    size_t n = 0;
    for (const auto& c : backend_->calls()) n += RequestedNumber(c.request) >= kBurst;
    return n;
  }

  // The other client: one request on its own connection, answered.
  static void ExpectOtherClientAnswered() {
    HttpReply r = Exchange(port(), GetBlock(7), seconds(30));
    EXPECT_TRUE(AnswersBlock(r, 7)) << r.status_line << "\n" << r.body.substr(0, 200);
  }

  static ScriptedBackend* backend_;
  static GatewayProcess* gateway_;
};
ScriptedBackend* BackPressure::backend_ = nullptr;
GatewayProcess* BackPressure::gateway_ = nullptr;

// The largest send buffer the kernel grows a socket to (tcp_wmem's last
// field): what it can take off a reply that nobody reads.
size_t MaxSendBuffer() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  size_t lo = 0, def = 0, hi = 4 << 20;
  f >> lo >> def >> hi;
  return hi;
}

TEST_F(BackPressure, ClientThatReadsNothingGetsNoCallsBeyondTheBound) {
  // Replies larger than what the kernel holds for a client that does not
  // read, so the first of them stays in the gateway's write. Under the
  // backend's 4 MiB message limit, as long as the kernel takes less.
  const int kRcvBuf = 64 << 10;
  const size_t kernel = MaxSendBuffer() + 2 * kRcvBuf;
  const size_t reply = (4u << 20) - (64 << 10);
  if (kernel + (256 << 10) > reply * 4 / 3)
    GTEST_SKIP() << "this kernel may buffer a whole reply (tcp_wmem up to " << MaxSendBuffer() << ")";
  const int kCount = 6;

  Client hog(port());
  ASSERT_TRUE(hog.connected());
  setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &kRcvBuf, sizeof kRcvBuf);
  std::string burst;
  for (int i = 0; i < kCount; ++i) burst += GetBlock(kBurst + static_cast<int64_t>(reply) + i);
  ASSERT_TRUE(hog.Send(burst));
  ASSERT_TRUE(backend_->WaitForCalls(1, seconds(30), true));

  // Answered while the first reply is stuck in its write: the burst, read
  // in one go, has started no call beyond the bound by then.
  ExpectOtherClientAnswered();
  EXPECT_EQ(BurstCalls(), kMaxInService);

  // Once it reads, it gets every reply, whole and in order.
  for (int i = 0; i < kCount; ++i) {
    HttpReply r;
    ASSERT_TRUE(hog.Read(&r, seconds(60))) << "reply " << i;
    EXPECT_TRUE(AnswersBlock(r, kBurst + static_cast<int64_t>(reply) + i)) << "reply " << i << ": " << r.status_line;
  }
  EXPECT_EQ(BurstCalls(), static_cast<size_t>(kCount));
}

TEST_F(BackPressure, BurstOfSlowRepliesDoesNotHoldBackAnotherClient) {
  // Large replies (slow to render), held at the backend until released.
  std::promise<void> gate;
  backend_->set_script(Echo(gate.get_future().share()));
  const int64_t kSize = 1 << 20;
  const int kCount = 40;

  Client burst(port());
  ASSERT_TRUE(burst.connected());
  std::string all;
  for (int i = 0; i < kCount; ++i) all += GetBlock(kBurst + kSize + i);
  ASSERT_TRUE(burst.Send(all));
  ASSERT_TRUE(backend_->WaitForCalls(1, seconds(30)));

  // The other client is answered while every reply of the burst is still
  // outstanding and only the bound of its calls has reached the backend.
  ExpectOtherClientAnswered();
  EXPECT_EQ(BurstCalls(), kMaxInService);
  HttpReply none;
  burst.Pump();
  EXPECT_FALSE(burst.Take(&none));

  gate.set_value();
  for (int i = 0; i < kCount; ++i) {
    HttpReply r;
    ASSERT_TRUE(burst.Read(&r, seconds(60))) << "reply " << i;
    EXPECT_TRUE(AnswersBlock(r, kBurst + kSize + i)) << "reply " << i << ": " << r.status_line;
  }
}

}  // namespace
}  // namespace kova::e2e
