/*
 * Formats printf-style diagnostics and writes them as stamped lines to one descriptor, filtered by
 * a threshold held in atomics. The format functions go through VWrite, which tests the threshold,
 * formats, and passes the text to Write; Write tests again because it is also a public entry, then
 * stamps and sends the line. Threshold and verbosity are filled in lazily: enabled() and V() run
 * Init() if nothing has configured them yet. Fatal severity ends the process whether or not a line
 * was written.
 */
#include "log/rpc_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "log/stderr_log.h"

namespace kova::rpclog {
namespace {

// Read on every enabled() call, written once at start (or by a test), so
// relaxed loads suffice on the hot path.
std::atomic<bool> g_configured{false};
std::atomic<int> g_threshold{static_cast<int>(Severity::kError)};
std::atomic<int> g_verbosity{0};
std::atomic<int> g_fd{2};
std::once_flag g_once;

void Apply(const Config& c) {
  g_threshold.store(c.threshold, std::memory_order_relaxed);
  g_verbosity.store(c.verbosity, std::memory_order_relaxed);
  // The flag goes last, with release: a thread whose acquire load in EnsureConfigured sees true
  // also sees the threshold and verbosity stored before it.
  g_configured.store(true, std::memory_order_release);
}

void EnsureConfigured() {
  if (!g_configured.load(std::memory_order_acquire)) Init();
}

int ParseVerbosity(const char* s) {
  // Decimal with an optional sign, in the 64-bit range; anything else is 0.
  if (s == nullptr || *s == '\0') return 0;
  const char* p = s;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return 0;
  // strtoll alone would skip leading blanks, so the characters are checked first: " 5" and "+-5"
  // both give 0.
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return 0;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  // Overflow sets errno, so "99999999999999999999" gives 0, while "3000000000" fits 64 bits and is
  // clamped to INT_MAX below.
  if (errno != 0 || *end != '\0') return 0;
  // Levels are ints: past their range every level is on (or off) anyway.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

void VWrite(Severity s, const char* fmt, va_list ap) {
  if (!enabled(s)) return;
  char small[512];
  va_list copy;
  // The first vsnprintf consumes its va_list, so it gets a copy and `ap` stays usable for the
  // second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // n excludes the terminating NUL: 511 characters fit the stack buffer, 512 take the heap path.
  if (static_cast<size_t>(n) < sizeof small) {
    Write(s, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  Write(s, big);
}

// Other threads are still running: no exit handlers or static destructors.
[[noreturn]] void ExitNow() {
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kInfo: return "INFO";
    case Severity::kWarning: return "WARNING";
    case Severity::kError: return "ERROR";
    case Severity::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

Config ParseConfig(const char* severity_level, const char* verbosity_level) {
  Config c;
  std::string_view sev = severity_level ? severity_level : "";
  if (sev.empty() || sev == "ERROR" || sev == "error") {
    c.threshold = static_cast<int>(Severity::kError);
  } else if (sev == "WARNING" || sev == "warning") {
    c.threshold = static_cast<int>(Severity::kWarning);
  } else if (sev == "INFO" || sev == "info") {
    c.threshold = static_cast<int>(Severity::kInfo);
  } else {
    // kSilent is 4, above kFatal's 3, so no severity passes enabled(); a mixed-case word such as
    // "Error" lands here too.
    c.threshold = Config::kSilent;
  }
  c.verbosity = ParseVerbosity(verbosity_level);
  return c;
}

void Init() {
  std::call_once(g_once, [] {
    if (g_configured.load(std::memory_order_acquire)) return;  // set by a test
    Apply(ParseConfig(std::getenv("KOVA_RPC_LOG_SEVERITY_LEVEL"),
                      std::getenv("KOVA_RPC_LOG_VERBOSITY_LEVEL")));
  });
}

bool enabled(Severity s) {
  EnsureConfigured();
  return static_cast<int>(s) >= g_threshold.load(std::memory_order_relaxed);
}

bool V(int level) {
  EnsureConfigured();
  return level <= g_verbosity.load(std::memory_order_relaxed);
}

std::string FormatLine(Severity s, const std::tm& when, std::string_view message) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line = SeverityName(s);
  line += ": ";
  line += stamp;
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void Write(Severity s, std::string_view message) {
  if (enabled(s)) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // A single write() per line keeps concurrent lines whole without a lock.
    WriteAll(g_fd.load(std::memory_order_relaxed), FormatLine(s, local, message));
  }
  // Outside the enabled() test, so a silenced log still exits on Fatal severity.
  if (s == Severity::kFatal) ExitNow();
}

void Info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VWrite(Severity::kInfo, fmt, ap);
  va_end(ap);
}

void Warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VWrite(Severity::kWarning, fmt, ap);
  va_end(ap);
}

void Error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VWrite(Severity::kError, fmt, ap);
  va_end(ap);
}

void Fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VWrite(Severity::kFatal, fmt, ap);
  va_end(ap);
  // Reached when VWrite returns without calling Write: the severity is disabled or the formatting
  // failed.
  ExitNow();
}

void SetConfigForTesting(const Config& config) { Apply(config); }

void SetOutputFdForTesting(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

}  // namespace kova::rpclog
