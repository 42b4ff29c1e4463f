// Around the front, with the real programs from Debian and deploy/ as
// shipped: Prometheus scraping mtail (on the front's access log) and
// prometheus-nginx-exporter (on its stub_status), counting requests by route
// and status; and an nginx gRPC pool of two development nodes behind the
// gateways, one node stopped midway. All on loopback, on free ports.
#include <signal.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/deploy/front.h"
#include "tests/e2e/support.h"

namespace kova::testing {
namespace {

// The first of `programs` that is not installed, or "".
std::string Missing(const std::vector<std::string>& programs) {
  for (const std::string& p : programs) {
    if (FindProgram(p).empty()) return p;
  }
  return "";
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Starts `argv` and waits until it accepts on `port`.
bool StartServer(Child* child, const std::vector<std::string>& argv, int port, const std::string& log) {
  if (!child->Start(argv, log, log)) return false;
  bool up = WaitAccepting(*child, port, std::chrono::seconds(20));
  EXPECT_TRUE(up) << argv[0] << " did not start:\n" << ReadFile(log);
  return up;
}

TEST(MetricsTest, PrometheusCountsFrontRequestsByRouteAndStatus) {
  const std::string missing = Missing({"nginx", "mtail", "prometheus", "prometheus-nginx-exporter"});
  if (!missing.empty()) GTEST_SKIP() << missing << " is not installed (scripts/setup installs it)";
  TempDir dir;
  Rig rig(dir);
  Devnode node;
  ASSERT_TRUE(node.Start(dir.path())) << node.Output();
  Child a, b;
  const int port_a = rig.StartInstance(&a, node.port()), port_b = rig.StartInstance(&b, node.port());
  ASSERT_TRUE(port_a != 0 && port_b != 0);
  const int front = e2e::FreePort();
  ASSERT_TRUE(rig.StartNginx({rig.PlainFront({port_a, port_b}, front)}, front));
  const std::string& d = dir.path();

  // mtail on the access log, the exporter on stub_status.
  Child mtail, exporter, prometheus;
  // Each port is chosen once the one before it is taken.
  const int mtail_port = e2e::FreePort();
  ASSERT_EQ(system(("mkdir -p " + d + "/mtail " + d + "/prometheus").c_str()), 0);
  ASSERT_TRUE(WriteFile(d + "/mtail/kova_http.mtail", SourceFile("deploy/metrics/kova_http.mtail")));
  ASSERT_TRUE(StartServer(&mtail,
                          {FindProgram("mtail"), "--progs", d + "/mtail", "--logs", rig.access_log(), "--address",
                           "127.0.0.1", "--port", std::to_string(mtail_port), "--logtostderr"},
                          mtail_port, d + "/mtail.log"));
  const int exporter_port = e2e::FreePort();
  ASSERT_TRUE(StartServer(&exporter,
                          {FindProgram("prometheus-nginx-exporter"), "-nginx.scrape-uri",
                           "http://127.0.0.1:" + std::to_string(rig.status_port()) + "/stub_status",
                           "-web.listen-address", "127.0.0.1:" + std::to_string(exporter_port)},
                          exporter_port, d + "/exporter.log"));
  const int prometheus_port = e2e::FreePort();

  // Prometheus on the shipped configuration, scraping every second.
  const std::string file = "deploy/metrics/prometheus.yml";
  std::string conf = SourceFile(file);
  ReplaceOnce(&conf, "'127.0.0.1:3903'", "'127.0.0.1:" + std::to_string(mtail_port) + "'", file);
  ReplaceOnce(&conf, "'127.0.0.1:9113'", "'127.0.0.1:" + std::to_string(exporter_port) + "'", file);
  ReplaceOnce(&conf, "scrape_interval: 15s", "scrape_interval: 1s", file);
  ReplaceOnce(&conf, "evaluation_interval: 15s", "evaluation_interval: 1s", file);
  ASSERT_TRUE(WriteFile(d + "/prometheus/prometheus.yml", conf));
  ASSERT_TRUE(WriteFile(d + "/prometheus/kova_http_alerts.yml", SourceFile("deploy/metrics/kova_http_alerts.yml")));
  ASSERT_TRUE(StartServer(&prometheus,
                          {FindProgram("prometheus"), "--config.file=" + d + "/prometheus/prometheus.yml",
                           "--storage.tsdb.path=" + d + "/prometheus/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                          prometheus_port, d + "/prometheus.log"));

  // A handful of requests through the front.
  struct Request {
    std::string target;
    int status;
  };
  const std::vector<Request> requests = {
      {"/wallet/getnowblock", 200}, {"/wallet/getnowblock", 200},        {"/wallet/getnowblock", 200},
      {"/wallet/getaccount?address=AAAA", 400},                        {"/wallet/getaccount?address=AAAA", 400},
      {"/no/such/route", 404},      {"/healthz", 200},
  };
  for (const Request& r : requests) {
    EXPECT_EQ(e2e::Exchange(front, e2e::Get(r.target)).status, r.status) << r.target;
  }

  // Prometheus's HTTP API counts them by route and status: unknown paths under
  // "other". Scrapes come every second; wait at most 30 s.
  struct Expected {
    std::string labels;
    std::string value;
  };
  const std::string counts_query = "sum by (route, status) (kova_http_requests_total)";
  const std::vector<Expected> counts = {
      {R"("route":"/wallet/getnowblock","status":"200")", "3"},
      {R"("route":"/wallet/getaccount","status":"400")", "2"},
      {R"("route":"other","status":"404")", "1"},
      {R"("route":"/healthz","status":"200")", "1"},
  };
  auto query = [&](const std::string& q) {
    return e2e::Exchange(prometheus_port, e2e::Get("/api/v1/query?query=" + UrlEncode(q))).body;
  };
  auto has = [](const std::string& body, const Expected& e) {
    return std::regex_search(body, std::regex("\\{\"metric\":\\{" + e.labels + "\\},\"value\":\\[[0-9.]+,\"" + e.value +
                                              "\"\\]\\}"));
  };
  // The histogram holds each getnowblock once, every bucket filled in; both
  // jobs are up and the exporter reports nginx.
  const std::string exporter_address = "127.0.0.1:" + std::to_string(exporter_port);
  const std::vector<std::pair<std::string, Expected>> others = {
      {"sum by (route) (kova_http_request_seconds_count)", {R"("route":"/wallet/getnowblock")", "3"}},
      {"sum by (route) (kova_http_request_seconds_bucket{le=\"+Inf\"})", {R"("route":"/wallet/getnowblock")", "3"}},
      {"sum(up)", {"", "2"}},
      {"nginx_up", {R"("__name__":"nginx_up","instance":")" + exporter_address + R"(","job":"nginx")", "1"}},
  };
  std::string body;
  std::vector<std::string> bodies(others.size());
  for (int i = 0; i < 120; ++i) {
    body = query(counts_query);
    bool all = true;
    for (const Expected& e : counts) all = all && has(body, e);
    for (size_t j = 0; j < others.size(); ++j) {
      bodies[j] = query(others[j].first);
      all = all && has(bodies[j], others[j].second);
    }
    if (all) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (const Expected& e : counts) EXPECT_TRUE(has(body, e)) << e.labels << " = " << e.value << " in\n" << body;
  EXPECT_EQ(Count(body, "\"metric\""), static_cast<int>(counts.size())) << body;
  for (size_t j = 0; j < others.size(); ++j) {
    EXPECT_TRUE(has(bodies[j], others[j].second)) << others[j].first << ":\n" << bodies[j];
  }
  // The alert rules loaded.
  std::string rules = e2e::Exchange(prometheus_port, e2e::Get("/api/v1/rules")).body;
  for (const char* alert : {"KovaHttpNodeDown", "KovaHttpSlowReplies", "KovaHttpFrontDown"}) {
    EXPECT_NE(rules.find(alert), std::string::npos) << rules;
  }

  rig.nginx().Stop(SIGTERM, std::chrono::seconds(5));
  prometheus.Stop(SIGTERM, std::chrono::seconds(10));
}

// The alert rules fire on made-up series as intended (promtool's rule tests).
TEST(MetricsTest, AlertRulesFireOnTheirConditions) {
  if (FindProgram("promtool").empty()) GTEST_SKIP() << "promtool is not installed (scripts/setup installs prometheus)";
  std::string out;
  EXPECT_EQ(Shell("cd " + SourceDir() + " && promtool check config deploy/metrics/prometheus.yml", &out), 0) << out;
  EXPECT_EQ(Shell("cd " + SourceDir() + "/tests/deploy && promtool test rules kova_http_alerts_test.yml", &out), 0)
      << out;
}

// Whether a TCP socket to 127.0.0.1:<port> is still open (established, or
// closed by the peer and not yet by us).
bool ConnectedTo(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, " 0100007F:%04X 0", port);
  std::string table = ReadFile("/proc/net/tcp");
  for (size_t at = table.find(remote); at != std::string::npos; at = table.find(remote, at + 1)) {
    std::string state = table.substr(at + std::string(remote).size() - 1, 2);
    if (state == "01" || state == "08") return true;
  }
  return false;
}

TEST(PoolTest, CallsSpreadOverTwoNodesAndGoOnWithOneStopped) {
  if (FindProgram("nginx").empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
  TempDir dir, node_a_dir, node_b_dir, pool_dir;
  Devnode node_a, node_b;
  ASSERT_TRUE(node_a.Start(node_a_dir.path())) << node_a.Output();
  ASSERT_TRUE(node_b.Start(node_b_dir.path())) << node_b.Output();
  // The pool first, so the gateways find it when they connect.
  Rig pool(pool_dir);
  const int pool_port = e2e::FreePort();
  ASSERT_TRUE(pool.StartNginx({pool.Pool({node_a.port(), node_b.port()}, pool_port)}, pool_port));
  Rig rig(dir);
  Child a, b;
  const int port_a = rig.StartInstance(&a, pool_port), port_b = rig.StartInstance(&b, pool_port);
  ASSERT_TRUE(port_a != 0 && port_b != 0);
  const int front = e2e::FreePort();
  ASSERT_TRUE(rig.StartNginx({rig.PlainFront({port_a, port_b}, front)}, front));

  const std::string at_a = "upstream=127.0.0.1:" + std::to_string(node_a.port()) + " ";
  const std::string at_b = "upstream=127.0.0.1:" + std::to_string(node_b.port()) + " ";
  auto pool_lines = [&](size_t n) {
    std::string log;
    WaitUntil([&] {
      log = ReadFile(pool.pool_log());
      return static_cast<size_t>(Count(log, "\n")) >= n;
    }, std::chrono::seconds(2));
    return log;
  };
  constexpr int kCalls = 12;
  for (int i = 0; i < kCalls; ++i) {
    e2e::HttpReply r = e2e::Exchange(front, e2e::Get("/wallet/getnowblock"));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string log = pool_lines(kCalls);
  EXPECT_EQ(Count(log, "\"POST /protocol.Wallet/GetNowBlock HTTP/2.0\" 200 "), kCalls) << log;
  EXPECT_GE(Count(log, at_a), 1) << log;
  EXPECT_GE(Count(log, at_b), 1) << log;
  EXPECT_EQ(Count(log, "grpc_status=0 "), kCalls) << log;

  // Node a stops. Once nginx has dropped its connections to it, every call
  // still succeeds, on node b.
  node_a.child().Stop(SIGTERM);
  EXPECT_TRUE(WaitUntil([&] { return !ConnectedTo(node_a.port()); }, std::chrono::seconds(5)));
  const size_t before = log.size();
  for (int i = 0; i < kCalls; ++i) {
    e2e::HttpReply r = e2e::Exchange(front, e2e::Get("/wallet/getnowblock"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"block_header\""), std::string::npos) << r.body;
  }
  std::string after = pool_lines(2 * kCalls).substr(before);
  EXPECT_EQ(Count(after, "grpc_status=0 "), kCalls) << after;
  // The first call that tried node a moved on to b (upstream=a, b); then
  // max_fails keeps a out.
  EXPECT_EQ(Count(after, at_b) + Count(after, ", 127.0.0.1:" + std::to_string(node_b.port()) + " "), kCalls) << after;
  EXPECT_LE(Count(after, "127.0.0.1:" + std::to_string(node_a.port())), 1) << after;

  rig.nginx().Stop(SIGTERM, std::chrono::seconds(5));
  pool.nginx().Stop(SIGTERM, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kova::testing
