// Every failure point of the transport under a connection: the n-th
// operation (a connect, a write, a chunk read) fails, for n = 1, 2, ... until
// the calls complete without reaching it. Each time every call must end
// exactly once, with OK or with one of the connection's own clean statuses,
// and the connection must close cleanly afterwards.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "backend/connection.h"
#include "tests/backend/support.h"

namespace kova::backend {
namespace {

namespace asio = boost::asio;

// Counts the operations of every transport it wraps, in the order they
// happen, and fails the one numbered `fail_at`.
struct FailCount {
  int fail_at;
  int seen = 0;
  bool injected = false;
  bool Fail() {
    if (++seen != fail_at) return false;
    injected = true;
    return true;
  }
};

class FailingTransport : public Transport {
 public:
  FailingTransport(std::shared_ptr<Transport> inner, FailCount* count, asio::io_context& loop)
      : inner_(std::move(inner)), count_(count), loop_(loop) {}

  void Connect(const std::string& host, const std::string& port,
               std::function<void(const DialError&)> done) override {
    if (count_->Fail()) {
      Later([done] { done({"fail_count: connect", false}); });
      return;
    }
    inner_->Connect(host, port, std::move(done));
  }
  void Write(std::string bytes, std::function<void(const std::string&)> done) override {
    if (count_->Fail()) {
      Later([done] { done("fail_count: write"); });
      return;
    }
    inner_->Write(std::move(bytes), std::move(done));
  }
  void StartReading(std::function<void(const uint8_t*, size_t)> on_data,
                    std::function<void(const std::string&)> on_end) override {
    auto closed = closed_;
    inner_->StartReading(
        [this, closed, on_data, on_end](const uint8_t* data, size_t len) {
          if (*closed) return;
          if (count_->Fail()) {
            auto end = on_end;  // Close lets go of this callback
            Close();
            end("fail_count: read");
            return;
          }
          on_data(data, len);
        },
        [closed, on_end](const std::string& error) {
          if (!*closed) on_end(error);
        });
  }
  void Close() override {
    *closed_ = true;
    inner_->Close();
  }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  // A failed operation still answers later, never inline, and never after
  // Close (as a real transport does).
  void Later(std::function<void()> fn) {
    asio::post(loop_, [closed = closed_, fn = std::move(fn)] {
      if (!*closed) fn();
    });
  }

  std::shared_ptr<Transport> inner_;
  FailCount* count_;
  asio::io_context& loop_;
  std::shared_ptr<bool> closed_ = std::make_shared<bool>(false);
};

// Real loopback sockets, a manual clock (no reconnect delay ever passes), and
// every transport wrapped.
class FailingEnv : public testing::TestEnv {
 public:
  FailingEnv(asio::io_context& loop, int fail_at) : TestEnv(loop), count{fail_at} {}
  std::shared_ptr<Transport> NewTransport() override {
    return std::make_shared<FailingTransport>(TestEnv::NewTransport(), &count, loop_);
  }
  FailCount count;
};

// The statuses a transport failure may end a call with: the call was in
// flight on the lost link, or it was waiting for an attempt that failed.
bool IsCleanFailure(const Status& s) {
  static const std::string kAttempt =
      "all SubConns are in TransientFailure, latest connection error: connection error: desc = \"transport: ";
  if (s.code() != Code::kUnavailable) return false;
  if (s.message() == "transport is closing") return true;
  return s.message().rfind(kAttempt, 0) == 0 && s.message().find("fail_count: ") != std::string::npos;
}

TEST(FailCountTest, EveryFailingTransportOperationEndsEachCallOnceWithACleanStatus) {
  // One reply large enough to outgrow the flow-control windows: many reads,
  // and window updates written while it arrives.
  auto reply = [](const std::string& n) { return n == "0" ? std::string(200000, 'b') : "reply " + n; };
  testing::H2Server server([&](const testing::H2Request& req) {
    return testing::GrpcOk(reply(req.Header("x-n")), {{"x-head", "h"}}, {{"x-tail", "t"}});
  });
  constexpr int kCalls = 3;
  int failure_points = 0;
  bool completed = false;
  for (int n = 1; n <= 200 && !completed; ++n) {
    testing::LoopThread loop;
    FailingEnv env(loop.loop(), n);
    DialOptions opts;
    opts.env = &env;
    auto conn = Connection::Open(loop.loop(), server.endpoint(), opts);
    ASSERT_TRUE(conn.ok());
    struct Seen {
      int count = 0;
      CallResult result;
    };
    auto seen = std::make_shared<std::vector<Seen>>(kCalls);
    loop.Run([&] {
      for (int i = 0; i < kCalls; ++i) {
        CallOptions call_opts;
        call_opts.metadata.Add("x-n", std::to_string(i));
        (*conn)->StartUnary("/protocol.Wallet/GetNowBlock", "", std::move(call_opts), loop.loop().get_executor(),
                            [seen, i](CallResult r) {
                              (*seen)[i].count++;
                              (*seen)[i].result = std::move(r);
                            });
      }
    });
    ASSERT_TRUE(testing::WaitFor([&] {
      int ended = 0;
      loop.Run([&] {
        for (const Seen& s : *seen) ended += s.count > 0 ? 1 : 0;
      });
      return ended == kCalls;
    })) << "failing operation " << n << ": a call never ended";
    // Closing runs on the loop; afterwards nothing may end a call again.
    (*conn)->Close();
    loop.Run([] {});
    loop.Run([] {});
    bool injected = false;
    loop.Run([&] { injected = env.count.injected; });
    for (int i = 0; i < kCalls; ++i) {
      const Seen& s = (*seen)[i];
      EXPECT_EQ(s.count, 1) << "failing operation " << n << ", call " << i;
      if (s.result.status.ok()) {
        EXPECT_EQ(s.result.reply, reply(std::to_string(i))) << "failing operation " << n;
        EXPECT_EQ(s.result.trailer.Get("x-tail"), std::vector<std::string>{"t"}) << "failing operation " << n;
      } else {
        EXPECT_TRUE(IsCleanFailure(s.result.status))
            << "failing operation " << n << ", call " << i << ": " << s.result.status.ToString();
        EXPECT_TRUE(injected) << "failing operation " << n << ": " << s.result.status.ToString();
      }
    }
    if (injected) {
      ++failure_points;
    } else {
      completed = true;
    }
  }
  EXPECT_TRUE(completed) << "the calls never got past the injected failures";
  // A dial, the preface, the requests, the reads of the large reply, the
  // window updates.
  EXPECT_GE(failure_points, 8);
}

}  // namespace
}  // namespace kova::backend
