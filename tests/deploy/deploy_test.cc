// The deployment files under deploy/, run as shipped wherever this machine
// allows: two gateway instances started with the systemd template's command
// line behind nginx with deploy/nginx/kova_http.conf, the TLS front in front
// of them, and the units checked by systemd-analyze. Only the addresses,
// ports and file paths are rewritten, to loopback and a temporary directory.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/docs/child.h"
#include "tests/e2e/support.h"

namespace kova::testing {
namespace {

// Replaces exactly one occurrence of `from`, failing the test otherwise (the
// shipped file and this test have drifted apart).
void ReplaceOnce(std::string* text, const std::string& from, const std::string& to, const std::string& file) {
  int n = ReplaceAll(text, from, to);
  EXPECT_EQ(n, 1) << "expected exactly one \"" << from << "\" in " << file;
}

// The ExecStart= words of a unit file.
std::vector<std::string> ExecStart(const std::string& unit) {
  std::smatch m;
  std::vector<std::string> words;
  if (!std::regex_search(unit, m, std::regex("\\nExecStart=([^\\n]*)"))) return words;
  std::istringstream in(m[1]);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nginx_ = FindProgram("nginx");
    if (nginx_.empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(node_.Start(dir_.path())) << node_.Output();
    StartInstance(&a_, &port_a_);
    StartInstance(&b_, &port_b_);
  }

  // One instance from kova_http@.service's ExecStart, instance name = port.
  void StartInstance(Child* child, int* port) {
    const std::string unit = ReadFile(SourceDir() + "/deploy/systemd/kova_http@.service");
    std::vector<std::string> words = ExecStart(unit);
    ASSERT_FALSE(words.empty()) << "no ExecStart in kova_http@.service";
    ASSERT_EQ(words[0], "/usr/local/bin/kova_http");
    for (int attempt = 0; attempt < 5 && *port == 0; ++attempt) {
      int p = e2e::FreePort();
      std::string log_dir = dir_.path() + "/log" + std::to_string(p);
      mkdir(log_dir.c_str(), 0700);
      std::vector<std::string> argv;
      for (std::string w : words) {
        ReplaceAll(&w, "/usr/local/bin/kova_http", BuildDir() + "/kova_http");
        ReplaceAll(&w, "${KOVA_NODE_HOST}", "127.0.0.1");
        ReplaceAll(&w, "${KOVA_NODE_PORT}", std::to_string(node_.port()));
        ReplaceAll(&w, "/var/log/kova_http/%i", log_dir);
        ReplaceAll(&w, "%i", std::to_string(p));
        ASSERT_EQ(w.find_first_of("$%"), std::string::npos) << "unexpanded word in ExecStart: " << w;
        argv.push_back(w);
      }
      std::string err = dir_.path() + "/gateway" + std::to_string(p) + ".err";
      ASSERT_TRUE(child->Start(argv, dir_.path() + "/gateway.out", err, {"TMPDIR=" + dir_.path()}));
      if (WaitUntil([&] { return Accepts(p) || !child->Running(); }, std::chrono::seconds(10)) &&
          child->Running()) {
        *port = p;
      } else {
        child->Stop(SIGKILL);
        ASSERT_LT(attempt, 4) << "the unit's command line does not start the gateway: " << ReadFile(err);
      }
    }
  }

  // deploy/nginx/kova_http.conf with the instances at port_a_ and port_b_,
  // listening on 127.0.0.1:<listen>, logging into the temporary directory.
  std::string BalancerConfig(int listen) {
    const std::string file = "deploy/nginx/kova_http.conf";
    std::string conf = ReadFile(SourceDir() + "/" + file);
    ReplaceOnce(&conf, "server 127.0.0.1:18891 ", "server 127.0.0.1:" + std::to_string(port_a_) + " ", file);
    ReplaceOnce(&conf, "server 127.0.0.1:18892 ", "server 127.0.0.1:" + std::to_string(port_b_) + " ", file);
    ReplaceOnce(&conf, "listen 18890;", "listen 127.0.0.1:" + std::to_string(listen) + ";", file);
    ReplaceOnce(&conf, "listen [::]:18890;", "", file);
    ReplaceOnce(&conf, "/var/log/nginx/kova_http.access.log", access_log(), file);
    return conf;
  }

  // Starts nginx on the http-block files `includes` (written as given), and
  // waits until it accepts on `port`.
  void StartNginx(const std::vector<std::string>& includes, int port) {
    std::string http;
    for (size_t i = 0; i < includes.size(); ++i) {
      std::string name = dir_.path() + "/site" + std::to_string(i) + ".conf";
      ASSERT_TRUE(WriteFile(name, includes[i]));
      http += "  include " + name + ";\n";
    }
    const std::string& d = dir_.path();
    std::string main = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
                       "error_log " + d + "/nginx.err info;\nevents { worker_connections 256; }\nhttp {\n" +
                       "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
                       "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" +
                       "  scgi_temp_path " + d + "/scgi;\n" + http + "}\n";
    ASSERT_TRUE(WriteFile(d + "/nginx.conf", main));
    ASSERT_TRUE(nginx_child_.Start({nginx_, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/nginx.err"},
                                   d + "/nginx.out", d + "/nginx.stderr"));
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port) || !nginx_child_.Running(); }, std::chrono::seconds(10)) &&
                nginx_child_.Running())
        << ReadFile(d + "/nginx.stderr") << ReadFile(d + "/nginx.err");
  }

  void TearDown() override {
    nginx_child_.Stop(SIGTERM, std::chrono::seconds(5));
  }

  std::string access_log() const { return dir_.path() + "/access.log"; }

  std::string nginx_;
  TempDir dir_;
  Devnode node_;
  Child a_, b_, nginx_child_;
  int port_a_ = 0, port_b_ = 0;
};

TEST_F(DeployTest, BalancesOverBothInstancesAndSurvivesOne) {
  const int port = e2e::FreePort();
  StartNginx({BalancerConfig(port)}, port);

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

  // nginx's log names the instance behind every reply: both took their share.
  // It writes a request's line once the reply is out, so the last line may
  // trail the reply a little: wait for it, at most two seconds.
  const std::string at_a = "upstream=127.0.0.1:" + std::to_string(port_a_) + " upstream_status=200";
  const std::string at_b = "upstream=127.0.0.1:" + std::to_string(port_b_) + " upstream_status=200";
  std::string log = ReadFile(access_log());
  for (int i = 0; i < 40 && Count(log, at_a) + Count(log, at_b) < kRequests + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = ReadFile(access_log());
  }
  EXPECT_GE(Count(log, at_a), 1) << log;
  EXPECT_GE(Count(log, at_b), 1) << log;
  EXPECT_EQ(Count(log, at_a) + Count(log, at_b), kRequests + 2) << log;

  // With one instance gone, the other serves every request: nginx moves a
  // GET that cannot reach its instance on to the next.
  a_.Stop(SIGKILL);
  for (int i = 0; i < 10; ++i) {
    e2e::HttpReply r = e2e::Exchange(port, e2e::Get("/wallet/getnowblock"));
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

TEST_F(DeployTest, TlsFrontServesHttpsAndRedirectsHttp) {
  const std::string openssl = FindProgram("openssl");
  const std::string curl = FindProgram("curl");
  if (openssl.empty() || curl.empty()) GTEST_SKIP() << "openssl and curl are needed (scripts/setup installs them)";
  const std::string& d = dir_.path();
  // A throw-away self-signed certificate for 127.0.0.1.
  std::string make_cert = openssl + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + d +
                          "/key.pem -out " + d + "/cert.pem >" + d + "/openssl.log 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0) << ReadFile(d + "/openssl.log");

  const int plain = e2e::FreePort(), https = e2e::FreePort(), redirect = e2e::FreePort();
  const std::string file = "deploy/nginx/kova_http_tls.conf";
  std::string tls = ReadFile(SourceDir() + "/" + file);
  ReplaceOnce(&tls, "listen 80;", "listen 127.0.0.1:" + std::to_string(redirect) + ";", file);
  ReplaceOnce(&tls, "listen [::]:80;", "", file);
  ReplaceOnce(&tls, "listen 443 ssl http2;", "listen 127.0.0.1:" + std::to_string(https) + " ssl http2;", file);
  ReplaceOnce(&tls, "listen [::]:443 ssl http2;", "", file);
  ReplaceOnce(&tls, "/etc/ssl/kova_http/fullchain.pem", d + "/cert.pem", file);
  ReplaceOnce(&tls, "/etc/ssl/kova_http/privkey.pem", d + "/key.pem", file);
  ReplaceOnce(&tls, "/var/log/nginx/kova_http.access.log", access_log(), file);
  StartNginx({BalancerConfig(plain), tls}, https);

  // HTTPS, HTTP/2 offered and taken, through to an instance and the node.
  std::string out = d + "/curl.out";
  std::string cmd = curl + " -sk --http2 --max-time 20 -o " + out + " -w '%{http_code} %{http_version}' https://127.0.0.1:" +
                    std::to_string(https) + "/wallet/getnowblock >" + d + "/curl.status 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(d + "/curl.status");
  EXPECT_EQ(ReadFile(d + "/curl.status"), "200 2");
  EXPECT_NE(ReadFile(out).find("\"block_header\""), std::string::npos) << ReadFile(out);

  // Plain HTTP on the redirect port points at HTTPS.
  e2e::HttpReply r = e2e::Exchange(redirect, e2e::Get("/wallet/getnowblock"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "https://localhost/wallet/getnowblock");
}

// The units as systemd reads them (only the binary's path rewritten, since
// verify wants it to exist).
TEST(SystemdUnitTest, UnitsVerify) {
  const std::string analyze = FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  for (const char* name : {"kova_http.service", "kova_http@.service"}) {
    std::string unit = ReadFile(SourceDir() + "/deploy/systemd/" + name);
    ASSERT_FALSE(unit.empty()) << name;
    ReplaceAll(&unit, "/usr/local/bin/kova_http", BuildDir() + "/kova_http");
    ASSERT_TRUE(WriteFile(dir.path() + "/" + name, unit));
  }
  std::string cmd = "cd " + dir.path() + " && " + analyze +
                    " verify ./kova_http.service ./kova_http@18891.service >verify.log 2>&1";
  int rc = std::system(cmd.c_str());
  std::string log = ReadFile(dir.path() + "/verify.log");
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(log.find("Unknown"), std::string::npos) << log;
}

}  // namespace
}  // namespace kova::testing
