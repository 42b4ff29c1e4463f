// The leveled log: the gateway's diagnostic log files, configured on the
// command line (the flags' parsers are in kova_http/log_flags.h). Which of
// the process's writers a new line belongs in: log/README.md.
// Severities INFO < WARNING < ERROR < FATAL.
//
// Line:  "Lmmdd hh:mm:ss.uuuuuu ppppppp file.cc:123] message\n"
//        (L the severity letter, local time, the process id right-aligned
//        in 7 columns, the writer's source file base name and line).
// Files: created lazily, one per severity, in log_dir or else the temporary
//        directory ($TMPDIR, else /tmp), named
//        program.host.user.log.SEVERITY.YYYYMMDD-hhmmss.pid, each opening
//        with four header lines; a link program.SEVERITY points at the
//        newest. A message goes to its severity's file and to every lower
//        one's; a file reaching 1800 MiB is replaced by a new one.
// Where: with logtostderr only standard error; otherwise the files, and
//        standard error too with alsologtostderr or at or above
//        stderrthreshold.
// Fatal: the message, the writer's stack on standard error (unless
//        logtostderr), every thread's stack in the files, a flush bounded
//        by 10 seconds, exit 255; exit 2 when the files cannot be made.
//
// A file that cannot be created or written never stops a non-fatal message:
// the line goes to standard error instead, one notice there says why, and
// the process carries on. Files are created exclusively and never through a
// link, since their names in a shared temporary directory are predictable.
//
// Thread safety: one Logger is shared by every thread; one lock serialises
// destination choice, creation, rotation, writes and flushes. Text is
// formatted before the lock is taken. The platform (clock, files, standard
// error, stacks, exit) sits behind LogEnv so tests run in memory.
#ifndef KOVA_LOG_LEVELED_LOG_H_
#define KOVA_LOG_LEVELED_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"

namespace kova::klog {

enum class Severity : int { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };
inline constexpr int kNumSeverities = 4;

// "INFO", "WARNING", "ERROR", "FATAL".
const char* SeverityName(Severity s);

inline constexpr uint64_t kMaxFileSize = 1800ull * 1024 * 1024;  // 1,887,436,800
inline constexpr size_t kBufferSize = 256 * 1024;
inline constexpr std::chrono::seconds kFlushInterval{30};
inline constexpr std::chrono::seconds kFatalFlushLimit{10};

struct ModulePattern {
  std::string pattern;  // file-name pattern, wildcards allowed
  int64_t level = 0;
  bool operator==(const ModulePattern&) const = default;
};

struct TraceLocation {
  std::string file;  // base name, e.g. "cors.cc"
  int64_t line = 0;  // 0 = unset
  bool operator==(const TraceLocation&) const = default;
};

// The log's settings; every field but max_file_size is a flag.
struct Settings {
  bool logtostderr = false;        // standard error only, no files
  bool alsologtostderr = false;    // standard error as well as files
  int64_t stderrthreshold = 2;     // ERROR and above also to standard error
  std::string log_dir;             // first directory tried; empty = none
  int64_t v = 0;                   // verbosity (nothing here is gated by it)
  std::vector<ModulePattern> vmodule;  // per-file verbosity (likewise)
  TraceLocation log_backtrace_at;  // a message from here carries a stack
  uint64_t max_file_size = kMaxFileSize;  // rotation size; tests lower it
};

// Who is logging; fixed for the life of a Logger.
struct Identity {
  std::string program;   // base name of argv[0]
  std::string host;      // up to the first "."; "unknownhost" if unknown
  std::string user;      // "\" replaced by "_"; "unknownuser" if unknown
  int pid = 0;
  std::string temp_dir;  // $TMPDIR, else "/tmp"
};

// The running process's identity.
Identity SystemIdentity(std::string_view argv0);

struct Timestamp {
  std::tm local{};  // local calendar time
  int micros = 0;   // 0..999999
};

// One open log file. Write() writes all of `data` or fails.
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual Status Write(std::string_view data) = 0;
  virtual Status Sync() = 0;
};

// The platform under the log. Default() is the real one.
class LogEnv {
 public:
  virtual ~LogEnv() = default;
  virtual Timestamp Now() = 0;
  // Creates `path` for writing; fails when anything (a link too) exists there.
  virtual StatusOr<std::unique_ptr<LogFile>> CreateExclusive(const std::string& path) = 0;
  // Makes `link` a symbolic link to `target`, replacing an earlier one in one
  // step. Best effort: failures are ignored.
  virtual void ReplaceSymlink(const std::string& target, const std::string& link) = 0;
  virtual void WriteStderr(std::string_view data) = 0;
  // The calling thread's stack (all = false) or every thread's.
  virtual std::string Stacks(bool all) = 0;
  // Ends the process (flushing standard output first).
  [[noreturn]] virtual void Exit(int status) = 0;

  static LogEnv* Default();
};

// "program.host.user.log.SEVERITY.YYYYMMDD-hhmmss.pid".
std::string LogFileName(const Identity& id, Severity s, const std::tm& created);
// The four lines every log file opens with.
std::string FileHeader(const Identity& id, const std::tm& created);
// One message as written: header, text, and a newline unless text ends in one.
// A `file` given with directories is cut to its base name; an empty file
// stands as "???" and line 1.
std::string FormatLine(Severity s, const Timestamp& t, int pid, std::string_view file, int line,
                       std::string_view text);

class Logger {
 public:
  // `env` must outlive the logger.
  Logger(LogEnv* env, Identity id, Settings settings);
  ~Logger();  // stops the flusher, flushes
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one message. A FATAL message ends the process (env->Exit).
  void Log(Severity s, std::string_view file, int line, std::string_view text);

  // Writes every buffer to its file and syncs it.
  void Flush();
  // Flush(), waiting at most `limit`; past it a notice goes to standard error
  // and the flush is left running. Returns whether it finished.
  bool FlushWithin(std::chrono::milliseconds limit);

  // Starts the background thread that flushes every kFlushInterval.
  void StartFlusher();

  const Settings& settings() const { return settings_; }
  const Identity& identity() const { return id_; }

 private:
  struct File;  // one severity's open file and buffer

  // All REQUIRE mu_ held.
  Status CreateFiles(Severity s, const std::tm& now);
  StatusOr<std::unique_ptr<File>> OpenFile(Severity s, const std::tm& now);
  Status WriteTo(int s, std::string_view data, std::string* unwritten);
  Status FlushFile(int s, std::string* unwritten);
  void Rescue(std::string_view data, const Status& why);
  [[noreturn]] void ExitWithError(const Status& why);
  void FlushAllLocked(bool rescue);

  void FlusherLoop();

  LogEnv* const env_;
  const Identity id_;
  const Settings settings_;
  std::vector<std::string> dirs_;  // candidate directories, in order

  std::mutex mu_;
  std::unique_ptr<File> files_[kNumSeverities];  // guarded by mu_
  bool notice_given_ = false;                    // guarded by mu_
  // Set when files could not be made: until the next periodic flush,
  // non-fatal messages skip the attempt and go to standard error.
  bool broken_ = false;                          // guarded by mu_

  std::mutex flusher_mu_;
  std::condition_variable flusher_cv_;
  bool stop_flusher_ = false;  // guarded by flusher_mu_
  std::thread flusher_;
};

// The process-wide logger. Install() replaces it (the previous one, if any,
// is flushed and kept alive, since other threads may still hold it); before
// any Install() a logger with default settings and the system identity of
// "kova_http" is made on first use.
void Install(std::unique_ptr<Logger> logger);
Logger& Default();

// The source location defaults to the caller's (a builtin rather than
// std::source_location, which clang 14 lacks with this standard library).
void Info(std::string_view text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
void Warning(std::string_view text, const char* file = __builtin_FILE(),
             int line = __builtin_LINE());
void Error(std::string_view text, const char* file = __builtin_FILE(), int line = __builtin_LINE());
[[noreturn]] void Fatal(std::string_view text, const char* file = __builtin_FILE(),
                        int line = __builtin_LINE());

}  // namespace kova::klog

#endif  // KOVA_LOG_LEVELED_LOG_H_
