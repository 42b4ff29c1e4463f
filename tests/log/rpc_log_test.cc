// The RPC log: configuration from its two variables, the line layout, the
// threshold applied to real writes, and the fatal exit status.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "log/rpc_log.h"

namespace kova::rpclog {
namespace {

TEST(RpcLogTest, ConfigFromEnvironmentValues) {
  // Unset and empty values both mean ERROR with verbosity 0. Verbosity accepts a signed decimal
  // number; text such as "x" or "0x10" counts as 0. An unrecognized severity silences the log but
  // leaves verbosity as parsed.
  struct Case {
    const char* severity;
    const char* verbosity;
    int threshold;
    int verbosity_want;
  } cases[] = {
      {nullptr, nullptr, 2, 0},
      {"", "", 2, 0},
      {"ERROR", "2", 2, 2},
      {"error", "-1", 2, -1},
      {"WARNING", "+3", 1, 3},
      {"warning", "x", 1, 0},
      {"INFO", "0x10", 0, 0},
      // An integer past int still enables every level; past 64 bits it is no integer.
      {"info", "99999999999", 0, INT_MAX},
      {nullptr, "-99999999999", 2, INT_MIN},
      {nullptr, "99999999999999999999", 2, 0},
      {"Info", nullptr, Config::kSilent, 0},  // only the two spellings count
      {"FATAL", nullptr, Config::kSilent, 0},
      {"debug", "1", Config::kSilent, 1},
  };
  for (const Case& c : cases) {
    Config got = ParseConfig(c.severity, c.verbosity);
    EXPECT_EQ(got.threshold, c.threshold) << (c.severity ? c.severity : "(unset)");
    EXPECT_EQ(got.verbosity, c.verbosity_want) << (c.verbosity ? c.verbosity : "(unset)");
  }
}

TEST(RpcLogTest, LineLayout) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  EXPECT_EQ(FormatLine(Severity::kError, t, "dial failed"), "ERROR: 2026/01/02 03:04:05 dial failed\n");
  EXPECT_EQ(FormatLine(Severity::kWarning, t, "x\n"), "WARNING: 2026/01/02 03:04:05 x\n");
  EXPECT_EQ(FormatLine(Severity::kInfo, t, ""), "INFO: 2026/01/02 03:04:05 \n");
}

// Reads until end of file or an error. The caller makes the descriptor non-blocking, so an empty
// pipe ends the loop even though its write end is still open.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(RpcLogTest, ThresholdDecidesWhatIsWritten) {
  struct Case {
    // The lowest severity that is written: 1 lets WARNING and ERROR through, and kSilent stops all
    // three.
    int threshold;
    std::string want;  // severities written, by first letter
  } cases[] = {
      {2, "E"},
      {1, "WE"},
      {0, "IWE"},
      {Config::kSilent, ""},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    SetOutputFdForTesting(fds[1]);
    Config cfg;
    cfg.threshold = c.threshold;
    cfg.verbosity = 2;
    SetConfigForTesting(cfg);
    Info("i %d", 1);
    Warning("w %s", "two");
    Error("e %c", '3');
    std::string out = Drain(fds[0]);
    std::string letters;
    // Collects the first character of each line by jumping just past each newline. The output must
    // end in a newline, so that the last jump lands on out.size() and stops the loop.
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) letters += out[at];
    EXPECT_EQ(letters, c.want) << c.threshold;
    if (c.threshold == 0) {
      EXPECT_NE(out.find(" i 1\n"), std::string::npos);
      EXPECT_NE(out.find(" w two\n"), std::string::npos);
      EXPECT_NE(out.find(" e 3\n"), std::string::npos);
    }
    EXPECT_EQ(enabled(Severity::kInfo), c.threshold == 0);
    // Verbosity is independent of the threshold: V(2) holds even in the silent case.
    EXPECT_TRUE(V(2));
    EXPECT_FALSE(V(3));
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // The pipes are closed by now, so output goes back to standard error, where the death test below
  // looks for it.
  SetOutputFdForTesting(2);
}

TEST(RpcLogDeathTest, FatalExitsOne) {
  EXPECT_EXIT(
      {
        SetConfigForTesting(Config{});
        Fatal("backend gone: %s", "x");
      },
      ::testing::ExitedWithCode(1), "FATAL: [0-9/]+ [0-9:]+ backend gone: x");
  // Silence hides the message but does not cancel the exit: the pattern demands empty output and
  // the status is still 1. Each EXPECT_EXIT body runs in a child process, so its configuration
  // does not reach other tests.
  EXPECT_EXIT(
      {
        Config silent;
        silent.threshold = Config::kSilent;
        SetConfigForTesting(silent);
        Fatal("unseen");
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace kova::rpclog
