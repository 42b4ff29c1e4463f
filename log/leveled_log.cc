/*
 * Turns each message into one line and, under one lock, sends it to standard error, to buffered
 * per-severity files, or to both. Log() formats the line, has missing files created, then
 * WriteTo() buffers it and rotates files that grow too large; Flush(), run periodically once
 * StartFlusher() is called, moves the buffers to disk. A failed file is dropped and opened again
 * later, its lines going to standard error, while a fatal message that meets such a failure exits
 * at once. The process-wide logger sits behind an atomic pointer, so callers normally reach it
 * without a lock.
 */
#include "log/leveled_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <utility>

#include "log/stacks.h"
#include "log/stderr_log.h"

namespace kova::klog {
namespace {

// Indexed by the Severity value, as is kLetters, so both must keep the enum's order.
constexpr const char* kNames[kNumSeverities] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr char kLetters[kNumSeverities] = {'I', 'W', 'E', 'F'};

// The result is a view into `path` and lives only as long as it. A path without a slash comes back
// whole; one ending in a slash gives an empty name.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Takes the error number by value, so the string building here cannot change it before strerror
// reads it.
std::string Errno(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

#if defined(__clang__)
#define KOVA_COMPILER "clang++"
#define KOVA_COMPILER_VERSION \
  KOVA_STR(__clang_major__) "." KOVA_STR(__clang_minor__) "." KOVA_STR(__clang_patchlevel__)
#else
#define KOVA_COMPILER "g++"
#define KOVA_COMPILER_VERSION \
  KOVA_STR(__GNUC__) "." KOVA_STR(__GNUC_MINOR__) "." KOVA_STR(__GNUC_PATCHLEVEL__)
#endif
// Two steps are needed: KOVA_STR expands its argument first, then this one quotes it. Quoting
// directly would yield the macro's name instead of its number.
#define KOVA_STR2(x) #x
#define KOVA_STR(x) KOVA_STR2(x)

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

// ---------------------------------------------------------------------------
// The real platform.

class PosixLogFile : public LogFile {
 public:
  // Takes ownership of `fd`; the destructor closes it.
  PosixLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLogFile() override { ::close(fd_); }

  Status Write(std::string_view data) override {
    // write() may accept only part of the data: if 4 of 10 bytes go out, the next round sends the
    // other 6. Empty data succeeds without a call.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return UnavailableError(Errno("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return UnavailableError(Errno("sync", path_, errno));
    return Status::Ok();
  }

 private:
  const int fd_;
  const std::string path_;
};

class PosixLogEnv : public LogEnv {
 public:
  Timestamp Now() override {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    Timestamp t;
    ::localtime_r(&ts.tv_sec, &t.local);
    // Truncates, so 999,999,999 ns gives 999,999 and the field never needs a seventh digit.
    t.micros = static_cast<int>(ts.tv_nsec / 1000);
    return t;
  }

  StatusOr<std::unique_ptr<LogFile>> CreateExclusive(const std::string& path) override {
    // O_EXCL refuses anything already there, a planted link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return UnavailableError(Errno("open", path, errno));
    return std::unique_ptr<LogFile>(new PosixLogFile(fd, path));
  }

  void ReplaceSymlink(const std::string& target, const std::string& link) override {
    // A fresh link under a temporary name, renamed over the old one, so the
    // link is never missing and never written through.
    static std::atomic<unsigned> counter{0};
    // Only a name already taken is worth another try, with the next counter value; any other
    // symlink error gives up at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // The pid separates processes and the counter separates threads, so concurrent callers don't
      // fight over one temporary name.
      std::string tmp = link + ".tmp." + std::to_string(::getpid()) + "." +
                        std::to_string(counter.fetch_add(1));
      if (::symlink(target.c_str(), tmp.c_str()) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      if (::rename(tmp.c_str(), link.c_str()) != 0) ::unlink(tmp.c_str());
      return;
    }
  }

  void WriteStderr(std::string_view data) override { WriteAll(2, data); }

  std::string Stacks(bool all) override { return all ? AllThreadStacks() : CurrentThreadStack(); }

  [[noreturn]] void Exit(int status) override {
    std::fflush(stdout);
    // Skips destructors and exit handlers, since other threads may still be using what those would
    // tear down. That is also why stdout is flushed by hand above.
    std::_Exit(status);
  }
};

// ---------------------------------------------------------------------------
// The process-wide logger.

std::mutex g_install_mu;
// Replaced only under g_install_mu, but read without it on the fast path of Default().
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

const char* SeverityName(Severity s) {
  int i = static_cast<int>(s);
  return i >= 0 && i < kNumSeverities ? kNames[i] : "UNKNOWN";
}

LogEnv* LogEnv::Default() {
  // Never deleted, so loggers can still use it while the process's static objects are being
  // destroyed.
  static PosixLogEnv* env = new PosixLogEnv;
  return env;
}

// ---------------------------------------------------------------------------
// Names and formats.

Identity SystemIdentity(std::string_view argv0) {
  Identity id;
  id.program = std::string(BaseName(argv0));
  if (id.program.empty()) id.program = "kova_http";
  // Zero-filled and passed as one byte shorter, so the name is terminated even if gethostname cuts
  // it.
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    id.host = host;
    if (size_t dot = id.host.find('.'); dot != std::string::npos) id.host.resize(dot);
  }
  // Also catches a name that began with a dot and was cut to nothing above.
  if (id.host.empty()) id.host = "unknownhost";
  passwd pw;
  passwd* found = nullptr;
  // Holds the strings pw points to, so the user name must be copied out before it goes away.
  std::vector<char> buf(16384);
  // A user without an entry is reported as success with a null `found`, hence both tests.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    id.user = found->pw_name;
  } else {
    id.user = "unknownuser";
  }
  for (char& c : id.user) {
    if (c == '\\') c = '_';
  }
  id.pid = static_cast<int>(::getpid());
  const char* tmp = std::getenv("TMPDIR");
  id.temp_dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  return id;
}

std::string LogFileName(const Identity& id, Severity s, const std::tm& t) {
  char stamp[64];
  // tm_year counts from 1900 and tm_mon from 0, so a tm_mon of 2 prints as 03.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return id.program + "." + id.host + "." + id.user + ".log." + SeverityName(s) + "." + stamp +
         "." + std::to_string(id.pid);
}

std::string FileHeader(const Identity& id, const std::tm& t) {
  char created[64];
  std::snprintf(created, sizeof created, "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string h;
  h += "Log file created at: ";
  h += created;
  h += "\nRunning on machine: ";
  h += id.host;
  h += "\nBinary: Built with " KOVA_COMPILER " " KOVA_COMPILER_VERSION " for linux/";
  h += kArch;
  h += "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return h;
}

std::string FormatLine(Severity s, const Timestamp& t, int pid, std::string_view file, int line,
                       std::string_view text) {
  int i = static_cast<int>(s);
  // An unknown severity is written as INFO rather than indexing past kLetters.
  if (i < 0 || i >= kNumSeverities) i = 0;
  if (file.empty()) {
    file = "???";
    line = 1;
  }
  if (line < 0) line = 0;
  char head[64];
  // Fixed widths keep columns aligned: 42 microseconds print as 000042, and pid 4321 gets three
  // leading spaces. With a pid of up to 7 digits the header is 30 characters.
  std::snprintf(head, sizeof head, "%c%02d%02d %02d:%02d:%02d.%06d %7d ", kLetters[i],
                t.local.tm_mon + 1, t.local.tm_mday, t.local.tm_hour, t.local.tm_min,
                t.local.tm_sec, t.micros, pid);
  std::string out = head;
  out.append(BaseName(file));
  out += ':';
  out += std::to_string(line);
  out += "] ";
  out.append(text);
  // Text that brings its own newline gets no blank line after it; empty text still ends its header
  // line.
  if (text.empty() || text.back() != '\n') out += '\n';
  return out;
}

// ---------------------------------------------------------------------------
// Logger.

struct Logger::File {
  // Destroying the File closes this but discards `buffer`, so whatever must survive has to be
  // flushed or copied out first.
  std::unique_ptr<LogFile> file;
  std::string buffer;  // bytes not yet handed to the file
  uint64_t nbytes = 0; // bytes in the file, header and buffer included
};

Logger::Logger(LogEnv* env, Identity id, Settings settings)
    : env_(env), id_(std::move(id)), settings_(std::move(settings)) {
  // Order is preference: log_dir is tried first and the temporary directory is the fallback, so
  // the list is never empty.
  if (!settings_.log_dir.empty()) dirs_.push_back(settings_.log_dir);
  dirs_.push_back(id_.temp_dir);
}

Logger::~Logger() {
  {
    // Set under the lock so the flusher cannot test the flag, miss the notification and then sleep
    // a whole interval.
    std::lock_guard<std::mutex> lock(flusher_mu_);
    stop_flusher_ = true;
  }
  flusher_cv_.notify_all();
  // The thread uses this object, so it must be gone before the members are; the last flush follows
  // it.
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

StatusOr<std::unique_ptr<Logger::File>> Logger::OpenFile(Severity s, const std::tm& now) {
  const std::string name = LogFileName(id_, s, now);
  const std::string link = id_.program + "." + SeverityName(s);
  Status last;
  // The first directory that accepts the file wins. If none does, the error returned carries only
  // the last directory's reason.
  for (const std::string& dir : dirs_) {
    std::string prefix = dir;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    StatusOr<std::unique_ptr<LogFile>> created = env_->CreateExclusive(prefix + name);
    if (!created.ok()) {
      last = created.status();
      continue;
    }
    // The target is the bare file name, so the link resolves within its own directory and survives
    // a move of that directory.
    env_->ReplaceSymlink(name, prefix + link);
    auto f = std::make_unique<File>();
    f->file = std::move(created).value();
    f->buffer.reserve(kBufferSize);
    std::string header = FileHeader(id_, now);
    // The header bypasses the buffer, so an unwritable file shows up here. Such a failure is
    // returned without trying the next directory.
    Status st = f->file->Write(header);
    if (!st.ok()) return st;
    f->nbytes = header.size();
    return f;
  }
  return UnavailableError("log: cannot create log: " + last.message());
}

Status Logger::CreateFiles(Severity s, const std::tm& now) {
  // Lower severities' files come with the higher one, all with one time
  // stamp. Every missing one is made: a file dropped after a failed write
  // may leave a gap below an open one.
  for (int t = static_cast<int>(s); t >= 0; --t) {
    if (files_[t]) continue;
    StatusOr<std::unique_ptr<File>> f = OpenFile(static_cast<Severity>(t), now);
    // Files made before the failure stay open; the next call skips them and fills only the gaps.
    if (!f.ok()) return f.status();
    files_[t] = std::move(f).value();
  }
  return Status::Ok();
}

// REQUIRES: files_[s] is open. The buffer is emptied even when the write fails, so the bytes are
// never retried; they survive only in *unwritten, if given. Part of them may have reached the file
// already, so rescued text can repeat some.
Status Logger::FlushFile(int s, std::string* unwritten) {
  File& f = *files_[s];
  if (f.buffer.empty()) return Status::Ok();
  Status st = f.file->Write(f.buffer);
  if (!st.ok() && unwritten != nullptr) *unwritten += f.buffer;
  f.buffer.clear();
  return st;
}

Status Logger::WriteTo(int s, std::string_view data, std::string* unwritten) {
  // Tested before writing, header and buffered bytes included: with a limit of 1000, a file at 900
  // is replaced before a line of 100 goes in.
  if (files_[s]->nbytes + data.size() >= settings_.max_file_size) {
    Status st = FlushFile(s, unwritten);
    // The slot stays null if the flush or the reopening fails, which is how CreateFiles() later
    // knows to make the file again.
    files_[s].reset();
    if (!st.ok()) return st;
    StatusOr<std::unique_ptr<File>> f = OpenFile(static_cast<Severity>(s), env_->Now().local);
    if (!f.ok()) return f.status();
    files_[s] = std::move(f).value();
  }
  File& f = *files_[s];
  // With 262,000 bytes buffered, a line of 200 would pass 262,144, so the buffer goes out first
  // and keeps its order.
  if (f.buffer.size() + data.size() > kBufferSize) {
    Status st = FlushFile(s, unwritten);
    if (!st.ok()) return st;
  }
  // Data that would fill a whole buffer is written directly. The buffer is empty by now, so
  // nothing older is overtaken.
  if (data.size() >= kBufferSize) {
    Status st = f.file->Write(data);
    if (!st.ok()) return st;
  } else {
    f.buffer.append(data);
  }
  f.nbytes += data.size();
  return Status::Ok();
}

void Logger::Rescue(std::string_view data, const Status& why) {
  // The flag is never reset, so the notice appears once per Logger however often files fail and
  // recover.
  if (!notice_given_) {
    notice_given_ = true;
    env_->WriteStderr("log: cannot write log files, writing to standard error instead: " +
                      why.message() + "\n");
  }
  env_->WriteStderr(data);
}

void Logger::ExitWithError(const Status& why) {
  env_->WriteStderr("log: exiting because of error: " + why.message() + "\n");
  // mu_ is already held, so Flush(), which locks it, would deadlock here.
  FlushAllLocked(/*rescue=*/false);
  env_->Exit(2);
  std::abort();  // Exit does not return
}

void Logger::FlushAllLocked(bool rescue) {
  // Highest severity first, in case flushing runs into trouble.
  for (int s = kNumSeverities - 1; s >= 0; --s) {
    if (!files_[s]) continue;
    std::string unwritten;
    Status st = FlushFile(s, &unwritten);
    if (!st.ok()) {
      // Rescuing moves the lost lines to standard error and drops the file so that a later message
      // reopens it. Without it the lines are given up, as the process is exiting.
      if (rescue) {
        Rescue(unwritten, st);
        files_[s].reset();
      }
      continue;
    }
    files_[s]->file->Sync();  // a failed sync loses nothing we could save
  }
}

void Logger::Log(Severity s, std::string_view file, int line, std::string_view text) {
  // Taken before the lock, so lines from different threads can land slightly out of time order.
  const Timestamp now = env_->Now();
  std::string data = FormatLine(s, now, id_.pid, file, line, text);
  const TraceLocation& trace = settings_.log_backtrace_at;
  if (trace.line > 0 && trace.line == line && trace.file == BaseName(file)) {
    data += env_->Stacks(false);
  }
  const bool fatal = s == Severity::kFatal;
  std::string own_stack;
  std::string all_stacks;
  if (fatal) {
    if (!settings_.logtostderr) {
      own_stack = env_->Stacks(false);
      all_stacks = env_->Stacks(true);  // only files get these
    }
  }

  std::unique_lock<std::mutex> lock(mu_);
  if (settings_.logtostderr) {
    env_->WriteStderr(data);
  } else {
    bool on_stderr = false;
    // With the default threshold of 2, ERROR (2) and FATAL (3) are echoed here and WARNING (1) is
    // not.
    if (settings_.alsologtostderr || static_cast<int64_t>(s) >= settings_.stderrthreshold) {
      env_->WriteStderr(data);
      on_stderr = true;
    }
    Status failure;
    // A fatal message tries for files even while broken_ holds others back, as it has no later
    // chance.
    if (fatal || !broken_) {
      Status st = CreateFiles(s, now.local);
      if (!st.ok()) {
        if (fatal) {
          if (!on_stderr) env_->WriteStderr(data);  // make sure it is seen
          ExitWithError(st);
        }
        failure = st;
        broken_ = true;  // retried after the next periodic flush
      }
    }
    // Collects the older buffered lines of every file that fails below.
    std::string unwritten;
    bool missing = false;
    // A WARNING goes to file 1, then file 0; an ERROR to 2, 1 and 0.
    for (int t = static_cast<int>(s); t >= 0; --t) {
      if (!files_[t]) {
        missing = true;
        continue;
      }
      Status st = WriteTo(t, data, &unwritten);
      if (st.ok()) continue;
      if (fatal) {
        if (!on_stderr) env_->WriteStderr(data);
        ExitWithError(st);
      }
      // Leaves the slot empty so that CreateFiles() opens a fresh file for a later message.
      files_[t].reset();
      missing = true;
      if (failure.ok()) failure = st;
    }
    // Handled once after the loop, so the new line reaches standard error a single time even if
    // several files failed. The rescued older lines go ahead of it.
    if (missing) {
      // No error is at hand when broken_ made this message skip the attempt to create files.
      if (failure.ok()) failure = UnavailableError("log: log files unavailable");
      Rescue(unwritten, failure);
      if (!on_stderr) env_->WriteStderr(data);
    }
  }
  if (!fatal) return;

  // Standard error gets just the writer's stack; the files get every thread's.
  if (!settings_.logtostderr) env_->WriteStderr(own_stack);
  for (int t = kNumSeverities - 1; t >= 0; --t) {
    if (files_[t]) WriteTo(t, all_stacks, nullptr);  // errors ignored: exiting anyway
  }
  // FlushWithin() flushes on another thread, which needs mu_; holding it here would use up the
  // whole limit.
  lock.unlock();
  FlushWithin(kFatalFlushLimit);
  env_->Exit(255);
}

void Logger::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  FlushAllLocked(/*rescue=*/true);
  // Lets the next message try to create files again, whichever caller asked for the flush.
  broken_ = false;
}

bool Logger::FlushWithin(std::chrono::milliseconds limit) {
  // Shared with the thread, because after a timeout the flush outlives this call and still has to
  // set the promise. The Logger itself must stay alive for that long too.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([this, done] {
    Flush();
    done->set_value();
  }).detach();
  if (finished.wait_for(limit) == std::future_status::ready) return true;
  env_->WriteStderr("log: flush took longer than " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                    "s\n");
  return false;
}

void Logger::StartFlusher() {
  // A second call does nothing. REQUIRES: no two threads call this at once, as flusher_ has no
  // lock.
  if (flusher_.joinable()) return;
  flusher_ = std::thread([this] { FlusherLoop(); });
}

void Logger::FlusherLoop() {
  std::unique_lock<std::mutex> lock(flusher_mu_);
  while (!stop_flusher_) {
    // The predicate makes a spurious wake-up wait on; true means stop, false means the interval
    // has passed.
    if (flusher_cv_.wait_for(lock, kFlushInterval, [this] { return stop_flusher_; })) break;
    // Released during the flush so that the destructor can set the stop flag without waiting for
    // the disk.
    lock.unlock();
    Flush();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Process-wide entry points.

void Install(std::unique_ptr<Logger> logger) {
  std::lock_guard<std::mutex> lock(g_install_mu);
  // Swapped before the old logger is flushed, so callers of Default() already get the new one
  // meanwhile. Release ordering makes its contents visible to them.
  Logger* old = g_logger.exchange(logger.release(), std::memory_order_acq_rel);
  if (old != nullptr) old->Flush();  // kept: another thread may still be in it
}

Logger& Default() {
  Logger* l = g_logger.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  std::lock_guard<std::mutex> lock(g_install_mu);
  // Looked up again under the lock: another thread may have installed or made a logger since the
  // first load, and it must not be overwritten.
  l = g_logger.load(std::memory_order_acquire);
  if (l == nullptr) {
    // No flusher is started for this one, so its lines may stay buffered until a Flush() or until
    // Install() replaces it.
    l = new Logger(LogEnv::Default(), SystemIdentity("kova_http"), Settings());
    g_logger.store(l, std::memory_order_release);
  }
  return *l;
}

void Info(std::string_view text, const char* file, int line) {
  Default().Log(Severity::kInfo, file, line, text);
}

void Warning(std::string_view text, const char* file, int line) {
  Default().Log(Severity::kWarning, file, line, text);
}

void Error(std::string_view text, const char* file, int line) {
  Default().Log(Severity::kError, file, line, text);
}

void Fatal(std::string_view text, const char* file, int line) {
  Default().Log(Severity::kFatal, file, line, text);
  std::_Exit(255);  // not reached: the fatal path exits
}

}  // namespace kova::klog
