// The RPC log: diagnostics of the backend client and the HTTP front, written
// to standard error only, one write() per line:
//
//   "SEVERITY: YYYY/MM/DD hh:mm:ss message\n"   (local time)
//
// Its threshold and verbosity come from the environment, read once (at the
// first use, or at Init()):
//   KOVA_RPC_LOG_SEVERITY_LEVEL   ERROR/error, WARNING/warning, INFO/info;
//                                 unset or empty means ERROR; any other word
//                                 silences the log entirely.
//   KOVA_RPC_LOG_VERBOSITY_LEVEL  decimal integer; anything else means 0.
//
// Fatal() writes (if enabled) and then exits the process with status 1.
//
// Every function is safe from any thread. The format functions test
// enabled() before formatting, so a disabled line costs one load and a
// compare; call sites whose arguments are costly to build guard with
// enabled() themselves (the request path logs at INFO, off by default).
#ifndef KOVA_LOG_RPC_LOG_H_
#define KOVA_LOG_RPC_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace kova::rpclog {

enum class Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// "INFO", "WARNING", "ERROR", "FATAL".
const char* SeverityName(Severity s);

struct Config {
  // Lowest severity written; kSilent writes nothing at all.
  static constexpr int kSilent = 4;
  int threshold = static_cast<int>(Severity::kError);
  int verbosity = 0;
};

// The configuration the two variables' values describe; nullptr = unset.
Config ParseConfig(const char* severity_level, const char* verbosity_level);

// Reads the environment now (idempotent; later calls change nothing).
void Init();

// True when a line of `s` would be written.
bool enabled(Severity s);
// True when verbosity-gated output at `level` is on (level <= verbosity).
bool V(int level);

void Info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes `message` at `s` (no formatting); Fatal severity exits with 1.
void Write(Severity s, std::string_view message);

// One line as written: severity name, ": ", date and time of `when`,
// a blank, the message, and a newline unless the message ends in one.
std::string FormatLine(Severity s, const std::tm& when, std::string_view message);

// Tests: replace the configuration and the output descriptor (2 by default).
void SetConfigForTesting(const Config& config);
void SetOutputFdForTesting(int fd);

}  // namespace kova::rpclog

#endif  // KOVA_LOG_RPC_LOG_H_
