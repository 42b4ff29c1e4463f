// The route handler against a scripted gRPC backend on loopback: requests
// that do not decode, a client that leaves before or after the backend's
// answer, and the rows' exclusion filter.
#include "gateway/route_handler.h"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api/api.pb.routes.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/support/fake_http.h"

namespace kova::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MakeRequest;
using testing::RecordingWriter;

// A writer whose client can also leave after the reply is finished, which
// the server never reports: the handler must not act on it either.
class LeavingWriter : public RecordingWriter {
 public:
  void OnClientGone(std::function<void()> cb) override {
    cb_ = cb;
    RecordingWriter::OnClientGone(std::move(cb));
  }
  void LeaveNow() {
    if (cb_) cb_();
  }

 private:
  std::function<void()> cb_;
};

const RouteRow& Row(std::string_view name) {
  for (const auto& service : protocol::kServedServices)
    for (const RouteRow& row : service.routes)
      if (row.name == name) return row;
  ADD_FAILURE() << "no row " << name;
  return protocol::kWalletRoutes[0];
}

class RouteHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.marshaler_registry.emplace("*", std::make_shared<const Marshaler>());
    backend::DialOptions dial;
    dial.plaintext = true;
    auto conn = backend::Connection::Open(loop_, "127.0.0.1:" + std::to_string(backend_.port()), dial);
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    conn_ = *conn;
    thread_ = std::thread([this] { loop_.run(); });
  }

  void TearDown() override {
    (void)conn_->Close();
    guard_.reset();
    thread_.join();
  }

  // Serves `r` on `row`'s handler; the reply is not run yet. The writer
  // (and the loop its completions are handed to) lives until the
  // connection's loop has stopped.
  std::shared_ptr<LeavingWriter> Start(const RouteRow& row, const RequestPtr& r) {
    auto w = writers_.emplace_back(std::make_shared<LeavingWriter>());
    handler_ = NewRouteHandler(router_, row, conn_);
    handler_(w, r);
    return w;
  }

  // Runs the writer's loop until the reply is finished (at most 10 s).
  static void RunUntilFinished(LeavingWriter& w) {
    auto work = boost::asio::make_work_guard(w.io());
    for (int i = 0; i < 200 && !w.finished(); ++i) w.io().run_one_for(milliseconds(50));
    EXPECT_TRUE(w.finished());
  }

  e2e::ScriptedBackend backend_{[](const e2e::RecordedCall&) { return e2e::ScriptedReply{}; }};
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(loop_);
  std::thread thread_;
  std::shared_ptr<backend::Connection> conn_;
  Router router_;
  RouteHandler handler_;
  std::vector<std::shared_ptr<LeavingWriter>> writers_;
};

TEST_F(RouteHandlerTest, RequestsThatDoNotDecodeAreAnsweredWithoutACall) {
  const std::pair<std::string, std::string> kJson = {"Content-Type", "application/json"};
  struct Case {
    const char* row;
    RequestPtr request;
    bool posted;  // decoding failures come after the handler returned
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"Wallet_GetBlockByNum_0", MakeRequest("POST", "/wallet/getblockbynum", {kJson}, "{\"num\":"), true, 400,
       "{\"error\":\"unexpected EOF\",\"code\":3}"},
      {"Wallet_GetBlockByNum_1", MakeRequest("GET", "/wallet/getblockbynum?num=abc"), true, 400,
       "{\"error\":\"ParseInt: parsing \\\"abc\\\": invalid syntax\",\"code\":3}"},
      {"Wallet_GetNowBlock_0", MakeRequest("POST", "/wallet/getnowblock", {{"Grpc-Timeout", "1x"}}), false, 400,
       "{\"error\":\"invalid grpc-timeout: 1x\",\"code\":3}"},
  };
  for (const Case& c : cases) {
    auto w = Start(Row(c.row), c.request);
    EXPECT_EQ(w->finished(), !c.posted) << c.row;
    RunUntilFinished(*w);
    EXPECT_EQ(w->finish_calls(), 1) << c.row;
    EXPECT_EQ(w->status(), c.status) << c.row;
    EXPECT_EQ(w->body(), c.body) << c.row;
    EXPECT_EQ(w->header().Get("Content-Type"), "application/json") << c.row;
  }
  EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(RouteHandlerTest, ClientLeavingBeforeTheAnswerCancelsTheCall) {
  backend_.set_script([](const e2e::RecordedCall&) {
    e2e::ScriptedReply reply;
    reply.delay = seconds(20);  // until cancelled
    return reply;
  });
  auto w = Start(Row("Wallet_GetNowBlock_1"), MakeRequest("GET", "/wallet/getnowblock"));
  ASSERT_TRUE(backend_.WaitForCalls(1, seconds(10)));
  w->GoAway();
  RunUntilFinished(*w);
  EXPECT_EQ(w->status(), 408);
  EXPECT_EQ(w->body(), "{\"error\":\"context canceled\",\"code\":1}");
  ASSERT_TRUE(backend_.WaitForCalls(1, seconds(10), /*finished=*/true));
  EXPECT_TRUE(backend_.calls()[0].cancelled);
}

TEST_F(RouteHandlerTest, ClientLeavingAfterTheAnswerChangesNothing) {
  auto w = Start(Row("Wallet_GetNowBlock_1"), MakeRequest("GET", "/wallet/getnowblock"));
  RunUntilFinished(*w);
  w->LeaveNow();
  ASSERT_TRUE(backend_.WaitForCalls(1, seconds(10), /*finished=*/true));
  EXPECT_FALSE(backend_.calls()[0].cancelled);
  EXPECT_EQ(w->finish_calls(), 1);
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "{}");
}

TEST_F(RouteHandlerTest, QueryKeysOnAnExcludedPathAreLeftOut) {
  constexpr std::string_view kNum[] = {"num"};
  constexpr std::string_view kNumPrefix[] = {"nu"};
  RouteRow filtered = Row("Wallet_GetBlockByNum_1");
  struct Case {
    std::span<const std::string_view> filter;
    const char* query;
    std::string want;  // the request the backend got
  };
  const Case cases[] = {
      {{}, "num=5", std::string("\x08\x05", 2)},
      {kNum, "num=5", ""},
      {kNum, "num[7]=9", ""},           // bracket form, same path
      {kNum, "num.x=1&num=5", ""},      // below the path: left out, not refused
      {kNumPrefix, "num=5", std::string("\x08\x05", 2)},  // a prefix of a name is not its path
  };
  for (const Case& c : cases) {
    backend_.clear_calls();
    filtered.filter = c.filter;
    auto w = Start(filtered, MakeRequest("GET", std::string("/wallet/getblockbynum?") + c.query));
    RunUntilFinished(*w);
    EXPECT_EQ(w->status(), 200) << c.query << " " << w->body();
    ASSERT_EQ(backend_.calls().size(), 1u) << c.query;
    EXPECT_EQ(backend_.calls()[0].request, c.want) << c.query;
    EXPECT_EQ(backend_.calls()[0].method, "/protocol.Wallet/GetBlockByNum");
  }
}

}  // namespace
}  // namespace kova::gateway
