// The front and the units under deploy/, run as shipped: two gateway
// instances started with the systemd template's command line behind nginx on
// deploy/nginx/kova_http.conf, as the TLS front and as its documented
// plain-HTTP variant; the health probe and X-Forwarded-For against a scripted
// node; the units as systemd reads them.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/deploy/front.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/e2e/support.h"

namespace kova::testing {
namespace {

bool HaveNginx() { return !FindProgram("nginx").empty(); }

TEST(FrontFileTest, EveryServerNamesItsPortInBothVariants) {
  // A server block without "listen" lands on nginx's implicit port 80 as the
  // default server, and would proxy in clear text there.
  const std::string tls = SourceFile("deploy/nginx/kova_http.conf");
  std::string plain;
  ASSERT_EQ(Shell("sed -e '/# TLS$/d' -e 's/#HTTP //' " + SourceDir() + "/deploy/nginx/kova_http.conf", &plain), 0);
  for (const std::string* conf : std::vector<const std::string*>{&tls, &plain}) {
    std::vector<std::string> blocks = ServerBlocks(*conf);
    EXPECT_EQ(blocks.size(), conf == &tls ? 3u : 2u);
    for (const std::string& block : blocks) {
      EXPECT_NE(block.find("\n    listen "), std::string::npos) << "server without listen:\n" << block;
    }
  }
  EXPECT_EQ(plain.find("ssl"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("listen 80"), std::string::npos) << plain;
  EXPECT_NE(plain.find("\n    listen 18890;"), std::string::npos) << plain;
  // The docs give the same command.
  EXPECT_NE(SourceFile("docs/deployment.md").find("sed -e '/# TLS$/d' -e 's/#HTTP //'"), std::string::npos);
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(node_.Start(dir_.path())) << node_.Output();
    port_a_ = rig_.StartInstance(&a_, node_.port());
    port_b_ = rig_.StartInstance(&b_, node_.port());
    ASSERT_TRUE(port_a_ != 0 && port_b_ != 0);
  }
  void TearDown() override { rig_.nginx().Stop(SIGTERM, std::chrono::seconds(5)); }

  TempDir dir_;
  Rig rig_{dir_};
  Devnode node_;
  Child a_, b_;
  int port_a_ = 0, port_b_ = 0;
};

TEST_F(DeployTest, PlainFrontBalancesOverBothInstancesAndSurvivesOne) {
  const int port = e2e::FreePort();
  ASSERT_TRUE(rig_.StartNginx({rig_.PlainFront({port_a_, port_b_}, port)}, port));

  constexpr int kRequests = 20;
  for (int i = 0; i < kRequests; ++i) {
    e2e::HttpReply r = e2e::Exchange(port, e2e::Get("/wallet/getnowblock"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"block_header\""), std::string::npos) << r.body;
  }
  // A JSON body and a preflight pass through unchanged.
  e2e::HttpReply created = e2e::Exchange(
      port, e2e::Post("/wallet/createtransaction",
                      R"({"owner_address":"QRERERERERERERERERERERERERER","to_address":"QSIiIiIiIiIiIiIiIiIiIiIiIiIi","amount":"5"})",
                      {"Content-Type: application/json"}));
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find("\"type\":\"TransferContract\""), std::string::npos) << created.body;
  e2e::HttpReply preflight = e2e::Exchange(
      port, "OPTIONS /wallet/createtransaction HTTP/1.1\r\nHost: localhost\r\nOrigin: http://127.0.0.1:1\r\n"
            "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,HEAD,POST,PUT,DELETE");
  // Bodies over the front's 1 MiB never reach an instance.
  e2e::HttpReply big = e2e::Exchange(
      port, "POST /wallet/createtransaction HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n");
  EXPECT_EQ(big.status, 413);

  // nginx's log names the instance behind every reply: both took their share.
  // It writes a request's line once the reply is out, so the last line may
  // trail the reply a little: wait for it, at most two seconds.
  const std::string at_a = "upstream=127.0.0.1:" + std::to_string(port_a_) + " upstream_status=200";
  const std::string at_b = "upstream=127.0.0.1:" + std::to_string(port_b_) + " upstream_status=200";
  std::string log;
  WaitUntil([&] {
    log = ReadFile(rig_.access_log());
    return Count(log, at_a) + Count(log, at_b) >= kRequests + 2;
  }, std::chrono::seconds(2));
  EXPECT_GE(Count(log, at_a), 1) << log;
  EXPECT_GE(Count(log, at_b), 1) << log;
  EXPECT_EQ(Count(log, at_a) + Count(log, at_b), kRequests + 2) << log;
  EXPECT_EQ(Count(log, "route=/wallet/getnowblock status=200 "), kRequests) << log;

  // With one instance gone, the other serves every request: nginx moves a
  // GET that cannot reach its instance on to the next.
  a_.Stop(SIGKILL);
  for (int i = 0; i < 10; ++i) {
    e2e::HttpReply r = e2e::Exchange(port, e2e::Get("/wallet/getnowblock"));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST_F(DeployTest, TlsFrontServesHttpsAndRedirectsHttp) {
  const std::string curl = FindProgram("curl");
  if (FindProgram("openssl").empty() || curl.empty()) {
    GTEST_SKIP() << "openssl and curl are needed (scripts/setup installs them)";
  }
  const int https = e2e::FreePort(), redirect = FreePortBut({https});
  std::string conf = rig_.TlsFront({port_a_, port_b_}, https, redirect);
  ASSERT_FALSE(conf.empty());
  ASSERT_TRUE(rig_.StartNginx({conf}, https));

  // HTTPS, HTTP/2 offered and taken, through to an instance and the node.
  std::string out;
  ASSERT_EQ(Shell(curl + " -sk --http2 --max-time 20 -o " + dir_.path() + "/curl.out -w '%{http_code} %{http_version}' " +
                      "https://127.0.0.1:" + std::to_string(https) + "/wallet/getnowblock",
                  &out),
            0)
      << out;
  EXPECT_EQ(out, "200 2");
  EXPECT_NE(ReadFile(dir_.path() + "/curl.out").find("\"block_header\""), std::string::npos);

  // Plain HTTP on the redirect port points at HTTPS.
  e2e::HttpReply r = e2e::Exchange(redirect, e2e::Get("/wallet/getnowblock"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "https://localhost/wallet/getnowblock");
}

// The front against a scripted node, which shows what reaches the node.
class FrontToScriptedNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveNginx()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    node_ = std::make_unique<e2e::ScriptedBackend>([this](const e2e::RecordedCall&) { return Reply(); });
    port_a_ = rig_.StartInstance(&a_, node_->port());
    port_b_ = rig_.StartInstance(&b_, node_->port());
    ASSERT_TRUE(port_a_ != 0 && port_b_ != 0);
    port_ = e2e::FreePort();
    ASSERT_TRUE(rig_.StartNginx({rig_.PlainFront({port_a_, port_b_}, port_)}, port_));
  }
  void TearDown() override { rig_.nginx().Stop(SIGTERM, std::chrono::seconds(5)); }

  e2e::ScriptedReply Reply() {
    std::lock_guard<std::mutex> lock(mu_);
    return reply_;
  }
  void SetReply(e2e::ScriptedReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }

  TempDir dir_;
  Rig rig_{dir_};
  std::mutex mu_;
  e2e::ScriptedReply reply_;
  std::unique_ptr<e2e::ScriptedBackend> node_;
  Child a_, b_;
  int port_a_ = 0, port_b_ = 0, port_ = 0;
};

TEST_F(FrontToScriptedNodeTest, ForwardedForIsTheClientAsTheFrontSawIt) {
  // A client's own X-Forwarded-For is replaced, not extended.
  for (const char* forged : {"", "X-Forwarded-For: 6.6.6.6", "X-Forwarded-For: 6.6.6.6, 7.7.7.7"}) {
    node_->clear_calls();
    std::vector<std::string> headers;
    if (*forged) headers.push_back(forged);
    e2e::HttpReply r = e2e::Exchange(port_, e2e::Get("/wallet/getnowblock", headers));
    ASSERT_EQ(r.status, 200) << forged << ": " << r.body;
    ASSERT_TRUE(node_->WaitForCalls(1, std::chrono::seconds(5)));
    EXPECT_EQ(node_->calls()[0].Values("x-forwarded-for"), std::vector<std::string>{"127.0.0.1, 127.0.0.1"})
        << forged;
  }
}

TEST_F(FrontToScriptedNodeTest, HealthProbeAnswers200Or503) {
  struct Case {
    const char* name;
    grpc::StatusCode code;
    std::chrono::milliseconds delay;
    int want;
  };
  const Case cases[] = {
      {"node answers", grpc::StatusCode::OK, std::chrono::milliseconds(0), 200},
      {"node unavailable", grpc::StatusCode::UNAVAILABLE, std::chrono::milliseconds(0), 503},
      {"node fails", grpc::StatusCode::INTERNAL, std::chrono::milliseconds(0), 503},
      {"node past the probe's deadline", grpc::StatusCode::OK, std::chrono::milliseconds(3000), 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ScriptedReply reply;
    reply.status = grpc::Status(c.code, "scripted");
    reply.delay = c.delay;
    SetReply(reply);
    node_->clear_calls();
    // Whatever the probe carries, the node is asked for the transaction count
    // with the probe's deadline.
    e2e::HttpReply r = e2e::Exchange(port_, e2e::Get("/healthz?address=x", {"Grpc-Timeout: 1H"}));
    EXPECT_EQ(r.status, c.want) << r.body;
    ASSERT_TRUE(node_->WaitForCalls(1, std::chrono::seconds(5)));
    e2e::RecordedCall call = node_->calls()[0];
    EXPECT_EQ(call.method, "/protocol.Wallet/TotalTransaction");
    EXPECT_TRUE(call.has_deadline);
    EXPECT_LT(call.deadline, std::chrono::system_clock::now() + std::chrono::seconds(3));
  }
  // No node at all.
  node_->Shutdown();
  EXPECT_EQ(e2e::Exchange(port_, e2e::Get("/healthz")).status, 503);
}

// The units as systemd reads them: they verify, and they talk to this
// machine only until a drop-in, as docs/deployment.md shows, opens them.
TEST(SystemdUnitTest, UnitsVerifyAndAcceptOnlyLoopbackUntilOpened) {
  const std::string analyze = FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  for (const char* name : {"kova_http.service", "kova_http@.service"}) {
    std::string unit = SourceFile(std::string("deploy/systemd/") + name);
    ReplaceAll(&unit, "/usr/bin/kova_http", BuildDir() + "/kova_http");  // verify wants it to exist
    ASSERT_TRUE(WriteFile(dir.path() + "/" + name, unit));
  }
  std::string out;
  EXPECT_EQ(Shell("cd " + dir.path() + " && " + analyze + " verify ./kova_http.service ./kova_http@18891.service", &out),
            0)
      << out;
  EXPECT_EQ(out.find("Unknown"), std::string::npos) << out;

  for (const char* unit : {"kova_http.service", "kova_http@18891.service"}) {
    SCOPED_TRACE(unit);
    const std::string security =
        "cd " + dir.path() + " && " + analyze + " security --offline=true ./" + unit + " | grep IPAddressDeny=";
    ASSERT_EQ(Shell(security, &out), 0) << out;
    EXPECT_NE(out.find("allow list with only localhost entries"), std::string::npos) << out;
    std::string dropin = dir.path() + "/" + (unit[9] == '@' ? "kova_http@.service.d" : "kova_http.service.d");
    ASSERT_EQ(Shell("mkdir -p " + dropin + " && printf '[Service]\\nIPAddressAllow=192.0.2.10\\n' >" + dropin +
                        "/open.conf",
                    &out),
              0);
    ASSERT_EQ(Shell(security, &out), 0) << out;
    EXPECT_NE(out.find("allow list with non-localhost entries"), std::string::npos) << out;
  }
  // The docs open them the same way.
  EXPECT_NE(SourceFile("docs/deployment.md").find("printf '[Service]\\nIPAddressAllow="), std::string::npos);
}

}  // namespace
}  // namespace kova::testing
