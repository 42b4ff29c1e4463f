// build/kova_http under faults on loopback: a backend that dies, restarts,
// stalls, or answers with garbage, oversized or malformed replies; clients
// that vanish, stall, read slowly, send malformed requests or pipeline many.
// Every case ends with a correct request answered correctly, so a fault that
// leaves the gateway broken (a wedged connection, a leaked stream, a dead
// process) fails here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/protocol.h"
#include "tests/backend/support.h"
#include "tests/e2e/fault_client.h"
#include "tests/e2e/support.h"

namespace kova::e2e {
namespace {

using backend::HeaderField;
using backend::testing::GrpcOk;
using backend::testing::H2Reply;
using backend::testing::H2Request;
using backend::testing::H2Server;
using backend::testing::WaitFor;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The echo backend: each call to getblockbynum gets the block it asked for.
H2Reply Echo(const H2Request& r) {
  return GrpcOk(BlockWire(RequestedNumber(std::string_view(r.body).substr(std::min<size_t>(5, r.body.size())))));
}

H2Reply Hold(const H2Request&) {
  H2Reply r;
  r.hold = true;
  return r;
}

std::string ErrorBody(const std::string& message, int code) {
  return "{\"error\":\"" + message + "\",\"code\":" + std::to_string(code) + "}";
}

// A TCP listener that answers every connection with fixed bytes and closes:
// a backend that does not speak HTTP/2.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Run() {
    // Bounded by the destructor; each poll waits at most 50 ms.
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      char buf[4096];
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 200) > 0) (void)!recv(c, buf, sizeof buf, MSG_DONTWAIT);  // the client preface
      (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Sends GetBlock(number) on fresh connections until one is answered
// correctly: at most 150 tries, 200 ms apart (the gateway may be between
// reconnection attempts after a fault).
bool EventuallyAnswers(int port, int64_t number) {
  for (int i = 0; i < 150; ++i) {
    Client c(port);
    HttpReply r;
    if (c.connected() && c.Send(GetBlock(number, true)) && c.Read(&r) && AnswersBlock(r, number)) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return false;
}

// One request on a fresh connection, answered correctly at the first try.
void ExpectAnswers(int port, int64_t number) {
  Client c(port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(GetBlock(number, true)));
  HttpReply r;
  ASSERT_TRUE(c.Read(&r, seconds(30))) << "no reply for block " << number;
  EXPECT_TRUE(AnswersBlock(r, number)) << r.status_line << "\n" << r.body.substr(0, 300);
}

// ---------------------------------------------------------------------------
// Backend faults

TEST(BackendFault, KilledDuringCallsThenRestarted) {
  auto backend = std::make_unique<H2Server>(Hold);
  const int port = backend->port();
  GatewayProcess gw(port);
  ASSERT_TRUE(gw.running());

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 1; i <= 4; ++i) {
    clients.push_back(std::make_unique<Client>(gw.port()));
    ASSERT_TRUE(clients.back()->Send(GetBlock(i)));
  }
  ASSERT_TRUE(WaitFor([&] { return backend->requests().size() == 4; }));
  backend.reset();  // every connection of the backend goes down with its calls in flight

  for (auto& c : clients) {
    HttpReply r;
    ASSERT_TRUE(c->Read(&r));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, ErrorBody("transport is closing", 14));
  }
  // While it is down: an error reply at once, not a hang.
  HttpReply down = Exchange(gw.port(), GetBlock(9, true));
  EXPECT_EQ(down.status, 503) << down.body;

  backend = std::make_unique<H2Server>(Echo, port);
  EXPECT_TRUE(EventuallyAnswers(gw.port(), 7));
  // The connections kept alive through the fault serve again too.
  HttpReply r;
  ASSERT_TRUE(clients[0]->Send(GetBlock(8)));
  ASSERT_TRUE(clients[0]->Read(&r));
  EXPECT_TRUE(AnswersBlock(r, 8)) << r.body;
}

TEST(BackendFault, StalledBackendWithAndWithoutGrpcTimeout) {
  H2Server backend(Hold);
  GatewayProcess gw(backend.port());
  ASSERT_TRUE(gw.running());

  // Without a timeout the call waits as long as the client does.
  Client waiting(gw.port());
  ASSERT_TRUE(waiting.Send(GetBlock(1)));
  ASSERT_TRUE(WaitFor([&] { return backend.requests().size() == 1; }));

  // With one, the stalled call ends at its deadline.
  for (const char* timeout : {"200m", "1S"}) {
    HttpReply r = Exchange(gw.port(), "GET /wallet/getblockbynum?num=2 HTTP/1.1\r\nHost: x\r\nGrpc-Timeout: " +
                                          std::string(timeout) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 504) << timeout;
    EXPECT_EQ(r.body, ErrorBody("context deadline exceeded", 4)) << timeout;
  }
  waiting.Pump();
  HttpReply none;
  EXPECT_FALSE(waiting.Take(&none)) << "a stalled call without a timeout was answered: " << none.status_line;
  waiting.Reset();  // the client gives up: its call is cancelled

  backend.SetScript(Echo);
  ExpectAnswers(gw.port(), 3);
}

TEST(BackendFault, BackendThatDoesNotSpeakHttp2) {
  // Bytes that cannot start an HTTP/2 connection, then a close.
  const std::string kGarbage[] = {
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
      std::string(64, '\xff'),
      // A valid SETTINGS frame, then a frame claiming 16 MiB of payload.
      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00" "\xff\xff\xff\x00\x00\x00\x00\x00\x01", 18),
      "",
  };
  for (const std::string& garbage : kGarbage) {
    RawServer raw(garbage);
    GatewayProcess gw(raw.port());
    ASSERT_TRUE(gw.running());
    HttpReply r = Exchange(gw.port(), GetBlock(1, true));
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.body.find("\"code\":14"), std::string::npos) << r.body;
    EXPECT_GT(raw.accepted(), 0);
  }
  // The same gateway, once a real backend takes the port over.
  int port;
  std::unique_ptr<GatewayProcess> gw;
  {
    RawServer raw(std::string(64, '\x00'));
    port = raw.port();
    gw = std::make_unique<GatewayProcess>(port);
    HttpReply r = Exchange(gw->port(), GetBlock(1, true));
    EXPECT_EQ(r.status, 503) << r.body;
  }
  H2Server backend(Echo, port);
  EXPECT_TRUE(EventuallyAnswers(gw->port(), 5));
}

TEST(BackendFault, MalformedAndOversizedReplies) {
  H2Server backend(Echo);
  GatewayProcess gw(backend.port());
  ASSERT_TRUE(gw.running());

  // A block whose wire form is exactly at the 4 MiB limit.
  int64_t at_limit = 0;
  for (int64_t s = backend::kMaxReplyBytes - 64; s <= int64_t{backend::kMaxReplyBytes}; ++s)
    if (BlockWire(kLargeReply + s).size() == backend::kMaxReplyBytes) at_limit = kLargeReply + s;
  ASSERT_NE(at_limit, 0);

  auto framed = [](std::string body) {
    H2Reply r = GrpcOk("");
    r.body = std::move(body);
    return r;
  };
  struct Case {
    const char* name;
    H2Reply reply;
    int status;
    std::string body;  // exact error body
  } cases[] = {
      {"payload flag 7", framed(std::string("\x07\x00\x00\x00\x00", 5)), 500,
       ErrorBody("grpc: received unexpected payload format 7", 13)},
      {"compressed without an encoding", framed(std::string("\x01\x00\x00\x00\x00", 5)), 500,
       ErrorBody("grpc: compressed flag set with identity or empty encoding", 13)},
      {"one byte over 4 MiB", GrpcOk(std::string(backend::kMaxReplyBytes + 1, 'x')), 429,
       ErrorBody("grpc: received message larger than max (4194305 vs. 4194304)", 8)},
      {"length prefix claims 4 GiB", framed(std::string("\x00\xff\xff\xff\xff", 5)), 429,
       ErrorBody("grpc: received message larger than max (4294967295 vs. 4294967295)", 8)},
      {"html instead of grpc", [] {
         H2Reply r = GrpcOk("");
         r.headers = {{":status", "200"}, {"content-type", "text/html"}};
         return r;
       }(), 500, ErrorBody("transport: received the unexpected content-type \\\"text/html\\\"", 13)},
      {"stream reset", [] {
         H2Reply r;
         r.headers = {{":status", "200"}, {"content-type", "application/grpc"}};
         r.rst = 2;
         return r;
       }(), 500, ErrorBody("stream terminated by RST_STREAM with error code: INTERNAL_ERROR", 13)},
      {"connection dropped", [] {
         H2Reply r;
         r.close_connection = true;
         return r;
       }(), 503, ErrorBody("transport is closing", 14)},
  };
  // The 4 GiB row: the message names the limit, not the claim, as its second number.
  cases[3].body = ErrorBody("grpc: received message larger than max (4294967295 vs. 4194304)", 8);

  for (const auto& c : cases) {
    backend.SetScript([&c](const H2Request&) { return c.reply; });
    HttpReply r = Exchange(gw.port(), GetBlock(1, true), seconds(30));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  backend.SetScript(Echo);
  EXPECT_TRUE(EventuallyAnswers(gw.port(), at_limit));  // exactly at the limit passes
  ExpectAnswers(gw.port(), 2);
}

// ---------------------------------------------------------------------------
// Client faults

class ClientFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    backend_ = new H2Server(Echo);
    gateway_ = new GatewayProcess(backend_->port());
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete backend_;
  }
  void SetUp() override { ASSERT_TRUE(gateway_->running()); }
  void TearDown() override { ExpectAnswers(port(), 424242); }
  static int port() { return gateway_->port(); }

  static H2Server* backend_;
  static GatewayProcess* gateway_;
};
H2Server* ClientFault::backend_ = nullptr;
GatewayProcess* ClientFault::gateway_ = nullptr;

TEST_F(ClientFault, VanishingClients) {
  const int64_t big = kLargeReply + (3 << 20);  // about 4 MiB of JSON
  struct Case {
    const char* name;
    std::string sent;
    size_t read_before_reset;  // reply bytes read before the reset
  } cases[] = {
      {"mid request line", "GET /wallet/getblockbyn", 0},
      {"mid headers", "GET /wallet/getblockbynum?num=1 HTTP/1.1\r\nHost: x\r\nAcc", 0},
      {"mid body", "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"num\":", 0},
      {"mid chunked body", "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"nu", 0},
      {"before the reply", GetBlock(big), 0},
      {"mid reply", GetBlock(big), 64 << 10},
      {"mid pipelined replies", GetBlock(big) + GetBlock(big) + GetBlock(big), 1 << 20},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      Client client(port());
      ASSERT_TRUE(client.connected()) << c.name;
      ASSERT_TRUE(client.Send(c.sent)) << c.name;
      for (int i = 0; i < 1000 && client.unread().size() < c.read_before_reset; ++i) {
        pollfd p{client.fd(), POLLIN, 0};
        poll(&p, 1, 20);
        if (!client.Pump()) break;
      }
      EXPECT_GE(client.unread().size(), c.read_before_reset) << c.name;
      client.Reset();
    }
    ExpectAnswers(port(), 11);
  }
}

TEST_F(ClientFault, DeclaredBodyThatNeverComes) {
  const size_t calls_before = backend_->requests().size();
  Client stalled(port());
  ASSERT_TRUE(stalled.Send("POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"num\""));
  // Others are served meanwhile; the stalled request never reaches the backend.
  for (int64_t n = 21; n <= 23; ++n) ExpectAnswers(port(), n);
  stalled.Pump();
  HttpReply none;
  EXPECT_FALSE(stalled.Take(&none));
  EXPECT_EQ(backend_->requests().size(), calls_before + 3);
  // The rest of the body arrives late: the request is served then.
  ASSERT_TRUE(stalled.Send(":24}" + std::string(50 - 10, ' ')));
  HttpReply r;
  ASSERT_TRUE(stalled.Read(&r));
  EXPECT_TRUE(AnswersBlock(r, 24)) << r.body;
}

TEST_F(ClientFault, SlowReaderOfLargeReply) {
  const int64_t big = kLargeReply + (3 << 20);
  Client client(port());
  int small = 32768;  // the gateway's writes stall on a full window again and again
  setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.Send(GetBlock(big)));
  const std::string want = BlockJson(big);
  HttpReply r;
  char buf[16384];
  std::string in;
  // At most 16 KiB per read with a pause between reads; bounded in count.
  for (int i = 0; i < 20000 && ParseReplyAt(in, false, &r) == 0; ++i) {
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = recv(client.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want);
  // The same connection goes on.
  ASSERT_TRUE(client.Send(GetBlock(31)));
  ASSERT_TRUE(client.Read(&r));
  EXPECT_TRUE(AnswersBlock(r, 31));
}

TEST_F(ClientFault, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"no target", "GET\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.1\r\nHost: x\r\n\r\n", 400},
      {"TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"space in a header name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", 400},
      {"line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two Content-Lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"relative target", "GET wallet HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"headers over 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string((1 << 20) + 10, 'a') + "\r\n\r\n",
       431},
      {"declared body over 64 MiB", "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nContent-Length: 67108865\r\n\r\n",
       413},
      {"chunked body over 64 MiB",
       "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n", 413},
  };
  for (const auto& c : cases) {
    Client client(port());
    ASSERT_TRUE(client.Send(c.raw)) << c.name;
    HttpReply r;
    ASSERT_TRUE(client.Read(&r)) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.status_line;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
}

TEST_F(ClientFault, ManyPipelinedRequests) {
  Client client(port());
  std::string all;
  const int kCount = 300;
  for (int i = 1; i <= kCount; ++i) all += GetBlock(1000 + i);
  ASSERT_TRUE(client.Send(all));
  for (int i = 1; i <= kCount; ++i) {
    HttpReply r;
    ASSERT_TRUE(client.Read(&r)) << "reply " << i;
    ASSERT_TRUE(AnswersBlock(r, 1000 + i)) << "reply " << i << ": " << r.body;
  }
}

}  // namespace
}  // namespace kova::e2e
