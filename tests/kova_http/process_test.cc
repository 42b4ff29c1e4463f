// build/kova_http as a user runs it: the command line's exits, the start-up
// lines, the router's 404 and a preflight over real loopback HTTP, the log
// files they leave, and the fatal path. Every process started here is
// stopped here, by its pid.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova_http/options.h"
#include "tests/support/process.h"

namespace kova {
namespace {

std::string Binary() {
  const char* dir = std::getenv("KOVA_BUILD_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/kova_http";
}

// Names in `dir` (links included), sorted.
std::set<std::string> List(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

std::string LinkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The binary with any command line; standard output and error go to files in
// `io_dir`, truncated first; `env` entries ("NAME=value") replace the
// inherited ones.
class Gateway {
 public:
  Gateway(const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& io_dir)
      : out_(io_dir + "/stdout"), err_(io_dir + "/stderr") {
    std::vector<std::string> argv = {Binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.Start(argv, out_, err_, env, {.truncate = true});
  }

  // Waits (bounded) for the process to end; returns its wait status, or -1
  // when it had to be killed.
  int Wait() {
    int status = child_.Wait(std::chrono::seconds(30));
    if (status < 0) child_.Stop(SIGKILL);
    return status;
  }

  // True once the process has ended (reaped).
  bool Poll() { return !child_.Running(); }

  // Waits (bounded) until `port` on 127.0.0.1 accepts; false when the
  // process ended first.
  bool WaitListening(int port) { return testing::WaitAccepting(child_, port); }

  pid_t pid() const { return child_.pid(); }
  std::string out() const { return testing::ReadFile(out_); }
  std::string err() const { return testing::ReadFile(err_); }

 private:
  std::string out_, err_;
  testing::Child child_;
};

// One request on a fresh connection; the whole reply (read until close).
std::string Exchange(int port, const std::string& request) {
  int fd = testing::ConnectLoopback(port);
  if (fd < 0) return "";
  timeval tv{10, 0};  // bounds a hung reply; not a measurement
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (int i = 0; i < 1000; ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

struct Reply {
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

Reply Parse(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream head(raw.substr(0, end));
  std::getline(head, r.status_line);
  if (!r.status_line.empty() && r.status_line.back() == '\r') r.status_line.pop_back();
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    r.headers[line.substr(0, colon)] = value;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// The log names the decoded path without its query.
const char kPreflight[] =
    "OPTIONS /a%0Ab%20c?q=%0A1 HTTP/1.1\r\nHost: x\r\nOrigin: https://page.example\r\n"
    "Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n";

const std::regex kInfoFile(R"(kova_http\.[^.]+\.[^.]+\.log\.INFO\.\d{8}-\d{6}\.\d+)");
const std::regex kPreflightLine(
    R"(I\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} cors\.cc:\d+\] preflight request for /a%0Ab c\n)");

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Binary().empty() || ::access(Binary().c_str(), X_OK) != 0) {
      GTEST_SKIP() << "KOVA_BUILD_DIR/kova_http not built";
    }
    io_ = TempDir();
    tmp_ = TempDir();
    ASSERT_FALSE(io_.empty());
    ASSERT_FALSE(tmp_.empty());
  }

  // Starts a serving gateway on a free port (a few tries, in case another
  // process takes the port between the probe and the bind).
  std::unique_ptr<Gateway> StartServing(std::vector<std::string> args,
                                        std::vector<std::string> env, int* port) {
    // Standard error is checked for the leveled log alone: whatever the
    // backend client says about the absent node stays out of it.
    env.push_back("KOVA_RPC_LOG_SEVERITY_LEVEL=silent");
    for (int attempt = 0; attempt < 5; ++attempt) {
      *port = testing::FreePort();
      std::vector<std::string> a = args;
      a.push_back("-listen");
      a.push_back(std::to_string(*port));
      auto g = std::make_unique<Gateway>(a, env, io_);
      if (g->WaitListening(*port)) return g;
      if (g->err().find("address already in use") == std::string::npos) {
        ADD_FAILURE() << "gateway did not start: " << g->err();
        return nullptr;
      }
    }
    ADD_FAILURE() << "no free port after 5 tries";
    return nullptr;
  }

  // Stops with `sig` and expects the process to die of it.
  void Stop(Gateway* g, int sig = SIGTERM) {
    ASSERT_EQ(::kill(g->pid(), sig), 0);
    int status = g->Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }

  // A fresh directory, removed (with its files) after the test.
  std::string TempDir() { return dirs_.emplace_back(std::make_unique<testing::TempDir>())->path(); }

  std::string io_, tmp_;
  std::vector<std::unique_ptr<testing::TempDir>> dirs_;
};

TEST_F(ProcessTest, UnroutedRequestGetsTheRouters404) {
  int port = 0;
  auto g = StartServing({}, {"TMPDIR=" + tmp_}, &port);
  ASSERT_NE(g, nullptr);
  Reply r = Parse(Exchange(port,
                           "GET /no/such/route HTTP/1.1\r\nHost: x\r\n"
                           "Origin: https://page.example\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(r.body, "Not Found\n");
  Stop(g.get());
  EXPECT_EQ(g->out(), "grpc server:  localhost:50051\nhttp port  :  " + std::to_string(port) + "\n");
  EXPECT_EQ(g->err(), "");
  EXPECT_TRUE(List(tmp_).empty());  // nothing was logged, so no file
}

TEST_F(ProcessTest, PreflightIsAnsweredAndLoggedWhereTheFlagsSay) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool in_log_dir, in_tmp, on_stderr;
    int stop_signal;  // each stop signal flushes the log first
  } cases[] = {
      {"log_dir", {"-log_dir", ""}, true, false, false, SIGTERM},
      {"default", {}, false, true, false, SIGINT},
      {"logtostderr", {"-logtostderr"}, false, false, true, SIGHUP},
      {"threshold", {"-stderrthreshold=INFO"}, false, true, true, SIGTERM},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log_dir = TempDir();
    std::string tmp = TempDir();
    if (c.flags.size() == 2) c.flags[1] = log_dir;
    int port = 0;
    auto g = StartServing(c.flags, {"TMPDIR=" + tmp}, &port);
    ASSERT_NE(g, nullptr);
    Reply r = Parse(Exchange(port, kPreflight));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*");
    EXPECT_EQ(r.headers["Access-Control-Allow-Headers"], "Content-Type,Accept");
    EXPECT_EQ(r.headers["Access-Control-Allow-Methods"], "GET,HEAD,POST,PUT,DELETE");
    EXPECT_EQ(r.headers["Content-Length"], "0");
    EXPECT_EQ(r.body, "");
    // The stop flushes what the log still buffers.
    Stop(g.get(), c.stop_signal);

    for (const auto& [dir, expected] : {std::pair{log_dir, c.in_log_dir}, std::pair{tmp, c.in_tmp}}) {
      std::set<std::string> names = List(dir);
      if (!expected) {
        EXPECT_TRUE(names.empty()) << dir;
        continue;
      }
      ASSERT_EQ(names.size(), 2u) << dir;  // the INFO file and its link
      ASSERT_EQ(names.count("kova_http.INFO"), 1u);
      std::string file = LinkTarget(dir + "/kova_http.INFO");
      EXPECT_TRUE(std::regex_match(file, kInfoFile)) << file;
      EXPECT_TRUE(file.ends_with("." + std::to_string(g->pid()))) << file;
      std::string text = testing::ReadFile(dir + "/" + file);
      std::istringstream lines(text);
      std::string l[4];
      for (std::string& s : l) std::getline(lines, s);
      EXPECT_TRUE(l[0].starts_with("Log file created at: ")) << l[0];
      EXPECT_TRUE(l[1].starts_with("Running on machine: ")) << l[1];
      EXPECT_TRUE(l[2].starts_with("Binary: Built with ")) << l[2];
      EXPECT_EQ(l[3], "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg");
      std::string rest;
      std::getline(lines, rest, '\0');
      EXPECT_TRUE(std::regex_match(rest, kPreflightLine)) << rest;
    }
    if (c.on_stderr) {
      EXPECT_TRUE(std::regex_match(g->err(), kPreflightLine)) << g->err();
    } else {
      EXPECT_EQ(g->err(), "");
    }
  }
}

TEST_F(ProcessTest, UnusableLogDirectoriesDoNotStopServing) {
  int port = 0;
  auto g = StartServing({"-log_dir", "/nonexistent/kova/a"}, {"TMPDIR=/nonexistent/kova/b"}, &port);
  ASSERT_NE(g, nullptr);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Parse(Exchange(port, kPreflight)).status_line, "HTTP/1.1 200 OK") << i;
  }
  EXPECT_FALSE(g->Poll());
  Stop(g.get());
  std::string err = g->err();
  const std::string notice = "log: cannot write log files, writing to standard error instead: ";
  ASSERT_TRUE(err.starts_with(notice)) << err;
  EXPECT_EQ(err.find(notice, 1), std::string::npos) << "notice given twice";
  std::string lines = err.substr(err.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(lines, std::regex("(" + std::string(R"(I\d{4} [^\n]*\] preflight request for /a%0Ab c\n)") + "){2}")))
      << lines;
}

TEST_F(ProcessTest, StopSignalsStartedIgnoredStayIgnored) {
  // nohup ignores SIGHUP, a script's background job SIGINT.
  for (int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    struct sigaction ignore {}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(sig, &ignore, &old), 0);
    int port = 0;
    auto g = StartServing({}, {"TMPDIR=" + tmp_}, &port);
    ::sigaction(sig, &old, nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(::kill(g->pid(), sig), 0);
    EXPECT_EQ(Parse(Exchange(port, "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).status_line,
              "HTTP/1.1 404 Not Found");
    // SIGTERM ends it, not the ignored signal sent first.
    Stop(g.get(), SIGTERM);
  }
}

TEST_F(ProcessTest, BadCommandLinesExitTwoBeforeAnyOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for a help request
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parsing \"x\": invalid syntax\n"},
      {{"-listen"}, "flag needs an argument: -listen\n"},
      {{"-h"}, ""},
      {{"--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Gateway g(c.args, {"TMPDIR=" + tmp_}, io_);
    int status = g.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(g.out(), "");
    EXPECT_EQ(g.err(), c.message + UsageText(Binary()));
  }
  EXPECT_TRUE(List(tmp_).empty());
}

TEST_F(ProcessTest, PortOutOfRangeEndsThroughTheFatalPath) {
  Gateway g({"-listen", "70000", "-port", "0x1f90"}, {"TMPDIR=" + tmp_}, io_);
  int status = g.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(g.out(), "grpc server:  localhost:8080\nhttp port  :  70000\n");
  const std::regex fatal(R"(F\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} main\.cc:\d+\] [^\n]*70000[^\n]*\n)");
  std::string err = g.err();
  std::string first = err.substr(0, err.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(first, fatal)) << err;
  EXPECT_NE(err.find("thread "), std::string::npos) << "no stack on standard error";

  std::set<std::string> names = List(tmp_);
  EXPECT_EQ(names.size(), 8u);
  for (const char* sev : {"FATAL", "ERROR", "WARNING", "INFO"}) {
    std::string file = LinkTarget(tmp_ + "/kova_http." + sev);
    ASSERT_TRUE(names.count(file)) << sev;
    std::string text = testing::ReadFile(tmp_ + "/" + file);
    EXPECT_NE(text.find(first), std::string::npos) << sev;
    EXPECT_NE(text.find("thread "), std::string::npos) << sev << ": no stacks";
  }
}

}  // namespace
}  // namespace kova
