// Our client against a real grpc++ server on loopback: replies, statuses
// with details, metadata both ways, deadline, cancellation, and a backend
// that comes up after the client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "backend/connection.h"
#include "google/rpc/status.pb.h"
#include "tests/backend/echo.grpc.pb.h"
#include "tests/backend/support.h"
#include "tests/support/process.h"

namespace kova::backend {
namespace {

using namespace std::chrono_literals;
using testing::CallAndWait;
using testing::LoopThread;
using testing::PendingCall;
using testing::TestEnv;
using testing::WaitFor;

// Drives a Connection against a real grpc++ server in the same process. The service echoes request
// metadata, then holds the call, fails it or replies, as the request asks, and counts held calls
// so that a test can see a cancellation arrive at the far end. The client works on the fixture's
// loop while the tests block on results, and a test closes its connection before its server and
// the loop go away. The retry test swaps in a manual clock, so the redial happens when the test
// says so.
constexpr char kMethod[] = "/kova.test.Echo/Unary";

class EchoService final : public kova::test::Echo::Service {
 public:
  // The metadata is copied first, so refused and held calls carry it too. After that hold wins
  // over code, and code over a plain reply.
  grpc::Status Unary(grpc::ServerContext* ctx, const kova::test::EchoRequest* req,
                     kova::test::EchoReply* reply) override {
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC hands out views that need not end in a zero byte, so the copies take the length; this
      // also keeps zero bytes in binary values.
      std::string key(k.data(), k.size());
      if (key.rfind("x-", 0) != 0) continue;
      ctx->AddInitialMetadata("echo-" + key, std::string(v.data(), v.size()));
      ctx->AddTrailingMetadata("trail-" + key, std::string(v.data(), v.size()));
    }
    if (req->hold()) {
      Held& h = req->text() == "late" ? late_ : cancel_;
      h.started.fetch_add(1);
      // Polls for about 10 seconds (1000 times 10 ms), so a cancellation that gets lost shows up
      // in the counts and does not hang the server.
      for (int i = 0; i < 1000 && !ctx->IsCancelled(); ++i) std::this_thread::sleep_for(10ms);
      h.cancelled.fetch_add(ctx->IsCancelled() ? 1 : 0);
      h.ended.fetch_add(1);
      return grpc::Status(grpc::StatusCode::CANCELLED, "held");
    }
    if (req->code() != 0) {
      google::rpc::Status s;
      s.set_code(req->code());
      s.set_message("refused: " + req->text());
      auto* any = s.add_details();
      any->set_type_url("type.googleapis.com/kova.test.EchoReply");
      any->set_value("\x0a\x02ok");
      // The third argument travels as the binary status details, from which the client takes the
      // type URL and value it reports.
      return grpc::Status(static_cast<grpc::StatusCode>(req->code()), s.message(), s.SerializeAsString());
    }
    reply->set_text(req->text());
    return grpc::Status::OK;
  }
  // Held calls are counted by their text, so that one that never reached a
  // handler (the server may drop a call whose deadline passed first) cannot
  // be mistaken for another.
  struct Held {
    // Atomic because handler threads write them while the test thread polls.
    std::atomic<int> started{0}, cancelled{0}, ended{0};
  };
  Held late_, cancel_;
};

class GrpcServer {
 public:
  // Port 0 lets the system choose, and port_ holds the bound port once BuildAndStart returns. A
  // fixed port lets a test bring a backend up at an address the client has already tried.
  explicit GrpcServer(int port = 0) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  // Calls still running after one second are cancelled, which lets a held handler leave its loop.
  ~GrpcServer() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }
  int port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Declared before server_ and so destroyed after it: the server keeps a pointer to the service.
  EchoService service_;

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

std::string Request(std::string text, int code = 0, bool hold = false) {
  kova::test::EchoRequest r;
  r.set_text(std::move(text));
  r.set_code(code);
  r.set_hold(hold);
  return r.SerializeAsString();
}

std::string ReplyText(const CallResult& r) {
  kova::test::EchoReply reply;
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(reply.ParseFromString(r.reply.str()));
  return reply.text();
}

class GrpcPeerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection> Dial(const std::string& endpoint, Env* env = nullptr) {
    DialOptions opts;
    opts.env = env;
    opts.proxy = ProxyEnvironment{};
    auto c = Connection::Open(loop_.loop(), endpoint, opts);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  LoopThread loop_;
};

TEST_F(GrpcPeerTest, ReplyAndMetadataBothWays) {
  GrpcServer server;
  auto conn = Dial(server.endpoint());
  CallOptions opts;
  opts.metadata.Add("x-client", "42");
  // The explicit length keeps the leading zero byte; a plain literal would end there and give an
  // empty value.
  opts.metadata.Add("x-blob-bin", std::string("\x00\xfe", 2));
  CallResult r = CallAndWait(*conn, kMethod, Request("hello"), opts);
  ASSERT_TRUE(r.status.ok()) << r.status.ToString();
  EXPECT_EQ(ReplyText(r), "hello");
  EXPECT_EQ(r.header.Get("content-type"), std::vector<std::string>{"application/grpc"});
  EXPECT_EQ(r.header.Get("echo-x-client"), std::vector<std::string>{"42"});
  EXPECT_EQ(r.header.Get("echo-x-blob-bin"), std::vector<std::string>{std::string("\x00\xfe", 2)});
  EXPECT_EQ(r.trailer.Get("trail-x-client"), std::vector<std::string>{"42"});
  for (const auto* md : {&r.header, &r.trailer}) {
    EXPECT_TRUE(md->Get("grpc-status").empty());
    EXPECT_TRUE(md->Get("grpc-message").empty());
  }
  conn->Close();
}

TEST_F(GrpcPeerTest, LargeMessagesBothWaysOutgrowTheFlowControlWindows) {
  GrpcServer server;
  auto conn = Dial(server.endpoint());
  // 3 MiB stays under the 4 MiB limit on a reply. The one odd byte exposes data put together in
  // the wrong place, which a uniform fill would hide.
  std::string big(3 << 20, 'z');
  big[12345] = 'y';
  std::vector<std::unique_ptr<PendingCall>> calls;
  // All three start before the first wait, so they compete for the one connection.
  for (int i = 0; i < 3; ++i) calls.push_back(std::make_unique<PendingCall>(*conn, kMethod, Request(big)));
  for (auto& c : calls) {
    CallResult r = c->Wait();
    ASSERT_TRUE(r.status.ok()) << r.status.ToString();
    EXPECT_EQ(ReplyText(r), big);
  }
  conn->Close();
}

TEST_F(GrpcPeerTest, BackendStatusWithDetailsPassesThroughWithMetadata) {
  GrpcServer server;
  auto conn = Dial(server.endpoint());
  CallOptions opts;
  opts.metadata.Add("x-id", "7");
  CallResult r = CallAndWait(*conn, kMethod, Request("no", 9), opts);
  EXPECT_EQ(r.status, Status(Code::kFailedPrecondition, "refused: no",
                             {{"type.googleapis.com/kova.test.EchoReply", "\x0a\x02ok"}}));
  EXPECT_TRUE(r.reply.empty());
  // Metadata of a failed call is still captured.
  EXPECT_EQ(r.trailer.Get("trail-x-id"), std::vector<std::string>{"7"});
  // The service has no such method, so the server itself answers.
  CallResult missing = CallAndWait(*conn, "/kova.test.Echo/Nope", Request(""));
  EXPECT_EQ(missing.status.code(), Code::kUnimplemented);
  conn->Close();
}

TEST_F(GrpcPeerTest, DeadlineAndCancellationEndCallsInFlight) {
  GrpcServer server;
  auto conn = Dial(server.endpoint());
  CallOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + 300ms;
  CallResult late = CallAndWait(*conn, kMethod, Request("late", 0, true), opts);
  // Our timer or the backend's own (it got grpc-timeout) ends it, whichever is first.
  EXPECT_EQ(late.status.code(), Code::kDeadlineExceeded) << late.status.ToString();

  auto& svc = server.service_;
  std::shared_ptr<Call> handle;
  // The callback runs while the call is in flight. It waits for the handler to start, so the
  // cancel meets a running call and not one still on its way.
  CallResult cancelled = CallAndWait(*conn, kMethod, Request("cancel", 0, true), {}, &handle, [&] {
    EXPECT_TRUE(WaitFor([&] { return svc.cancel_.started.load() == 1; }));
    handle->Cancel();
  });
  EXPECT_EQ(cancelled.status, CanceledError("context canceled"));
  // The backend learns of it (the stream is reset).
  EXPECT_TRUE(WaitFor([&] { return svc.cancel_.cancelled.load() == 1; }));
  // A late call that reached a handler at all was ended there too.
  // (cancelled is counted before ended, so reading ended first leaves no race.)
  EXPECT_TRUE(WaitFor([&] { return svc.late_.ended.load() == svc.late_.started.load(); }));
  int late_ended = svc.late_.ended.load();
  EXPECT_GE(svc.late_.cancelled.load(), late_ended);
  // The connection carries on.
  EXPECT_TRUE(CallAndWait(*conn, kMethod, Request("after")).status.ok());
  conn->Close();
}

TEST_F(GrpcPeerTest, BackendDownAtStartThenUpLater) {
  TestEnv env(loop_.loop());
  int port = kova::testing::FreePort();
  std::string endpoint = "127.0.0.1:" + std::to_string(port);
  auto conn = Dial(endpoint, &env);
  // The call below has to find the connection already failed, so that it ends at once with the
  // dial error.
  ASSERT_TRUE(WaitFor([&] { return conn->state() == ConnectivityState::kTransientFailure; }));
  CallResult down = CallAndWait(*conn, kMethod, Request("x"));
  EXPECT_EQ(down.status,
            UnavailableError("all SubConns are in TransientFailure, latest connection error: connection error: "
                             "desc = \"transport: Error while dialing dial tcp " +
                             endpoint + ": connect: connection refused\""));

  GrpcServer server(port);
  ASSERT_EQ(server.port(), port);
  loop_.Run([&] { env.clock_.Advance(1s); });  // the first retry is due
  ASSERT_TRUE(WaitFor([&] { return conn->state() == ConnectivityState::kReady; }));
  CallResult up = CallAndWait(*conn, kMethod, Request("up"));
  ASSERT_TRUE(up.status.ok()) << up.status.ToString();
  EXPECT_EQ(ReplyText(up), "up");
  // One transport for the refused attempt and one for the retry; more would mean redialling
  // without the clock.
  EXPECT_EQ(env.made_count.load(), 2);
  conn->Close();
  // Lets the work queued by Close run while env still exists.
  loop_.Run([] {});
}

TEST_F(GrpcPeerTest, ManyConcurrentCallsFromManyThreads) {
  GrpcServer server;
  auto conn = Dial(server.endpoint());
  constexpr int kThreads = 4, kCalls = 200;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All 200 calls of a thread are started before it waits, and each text is unique: thread 2,
      // call 5 sends 405. A reply handed to the wrong call therefore misses the count.
      std::vector<std::unique_ptr<PendingCall>> calls;
      for (int i = 0; i < kCalls; ++i)
        calls.push_back(std::make_unique<PendingCall>(*conn, kMethod, Request(std::to_string(t * kCalls + i))));
      for (int i = 0; i < kCalls; ++i) {
        CallResult r = calls[i]->Wait();
        if (r.status.ok() && ReplyText(r) == std::to_string(t * kCalls + i)) ok.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  conn->Close();
}

}  // namespace
}  // namespace kova::backend
