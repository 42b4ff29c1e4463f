/*
 * Runs the programs of the end-to-end tests as child processes and supplies the files, ports and
 * polling around them. Child forks, execs and reaps one process at a time, and WaitUntil is the
 * polling loop beneath its waits and the readiness checks. Devnode learns its port from the node's
 * own output, while Gateway picks one with FreePort, passes it on the command line and retries.
 * GatewayProcess joins a TempDir and a Gateway, so the directory has to exist before the start and
 * outlast the stop.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kova::testing {

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kova_h7.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy. On failure
  // path_ stays empty, which callers can test.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Child::~Child() {
  if (pid_ > 0) Stop(SIGKILL, std::chrono::seconds(5));
}

// True means only that the fork worked. A failed exec shows up later, as a child that exits with
// code 127.
bool Child::Start(const std::vector<std::string>& argv, const std::string& stdout_path,
                  const std::string& stderr_path, const std::vector<std::string>& env,
                  const ChildOptions& options) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int mode = O_WRONLY | O_CREAT | (options.truncate ? O_TRUNC : O_APPEND);
    int in = open("/dev/null", O_RDONLY);
    int out = open(stdout_path.c_str(), mode, 0600);
    int err = open(stderr_path.c_str(), mode, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Runs after the dup2 calls, so descriptors 0 to 2 already point at their files and everything
    // above them can go.
    close_range(3, ~0U, 0);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    cpu_set_t usable;
    if (options.cpus > 0 && sched_getaffinity(0, sizeof usable, &usable) == 0) {
      cpu_set_t kept;
      CPU_ZERO(&kept);
      // Keeps the lowest-numbered usable cores: with cores 1, 3 and 5 usable and cpus = 2, the
      // child gets 1 and 3. The mask survives the exec.
      for (int c = 0, n = 0; c < CPU_SETSIZE && n < options.cpus; ++c)
        if (CPU_ISSET(c, &usable)) CPU_SET(c, &kept), ++n;
      sched_setaffinity(0, sizeof kept, &kept);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  pid_ = pid;
  started_ = pid;
  status_ = -1;
  return true;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG makes this a poll: 0 means still running. Once reaped, the pid may be reused by the
  // system, so pid_ is cleared and no later signal can hit a stranger.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds limit) {
  WaitUntil([this] { return !Running(); }, limit);
  // The value is the raw wait status, not the exit code: exit code 127 arrives as 127 * 256 =
  // 32512.
  return pid_ > 0 ? -1 : status_;
}

int Child::Stop(int signal, std::chrono::milliseconds grace) {
  if (!Running()) return status_;
  kill(pid_, signal);
  if (Wait(grace) >= 0 || pid_ <= 0) return status_;
  kill(pid_, SIGKILL);
  int status = 0;
  // A blocking wait is enough here, since SIGKILL cannot be caught or ignored.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  status_ = status;
  return status_;
}

// Tests the condition before the deadline, so even a zero limit checks once. The steady clock
// keeps wall-clock changes from stretching or cutting the wait.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that cannot be opened reads as an empty string, so pollers can start before it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing first flushes the buffer, so a write error at that point also shows in the result.
  f.close();
  return static_cast<bool>(f);
}

int ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  int n = 0;
  // The search resumes after the inserted text, so replacements are not themselves replaced: "a"
  // to "aa" turns "aba" into "aabaa" and returns 2.
  for (size_t pos = text->find(from); pos != std::string::npos; pos = text->find(from, pos + to.size())) {
    text->replace(pos, from.size(), to);
    ++n;
  }
  return n;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

std::string BuildDir() {
  const char* b = std::getenv("KOVA_BUILD_DIR");
  return b ? b : "build";
}

std::string SourceDir() {
  const char* s = std::getenv("KOVA_SOURCE_DIR");
  if (s != nullptr && *s != '\0') return s;
#ifdef KOVA_TEST_SOURCE_DIR
  return KOVA_TEST_SOURCE_DIR;
#else
  return ".";
#endif
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

int FreePort() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_any;
  socklen_t len = sizeof a6;
  if (fd >= 0) {
    int off = 0;
    // With V6ONLY off the socket covers IPv4 too, so the port found is free in both families. The
    // zeroed port field lets the system choose.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a6), &len) == 0) {
      int port = ntohs(a6.sin6_port);
      close(fd);
      return port;
    }
    close(fd);
  }
  // No IPv6: the IPv4 wildcard.
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  len = sizeof a4;
  bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a4), &len);
  close(fd);
  return ntohs(a4.sin_port);
}

// The caller owns the returned descriptor and must close it.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Accepts(int port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool WaitAccepting(Child& child, int port, std::chrono::milliseconds limit) {
  // The child is checked again at the end because another process may be the one accepting on that
  // port.
  return WaitUntil([&] { return Accepts(port) || !child.Running(); }, limit) && child.Running();
}

bool Devnode::Start(const std::string& dir, const std::string& block_interval) {
  out_ = dir + "/devnode.out";
  if (!child_.Start({BuildDir() + "/kova_devnode", "-listen", "127.0.0.1:0", "-block_interval", block_interval},
                    out_, dir + "/devnode.err")) {
    return false;
  }
  // The start-up line names the port the system chose.
  static const std::regex kListening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  // Ends early when the node exits, so a crash at start-up does not cost the full limit.
  WaitUntil(
      [&] {
        std::smatch m;
        std::string text = ReadFile(out_);
        if (std::regex_search(text, m, kListening)) port_ = std::stoi(m[1]);
        return port_ > 0 || !child_.Running();
      },
      std::chrono::seconds(20));
  return port_ > 0;
}

std::string Devnode::Output() const { return ReadFile(out_); }

Gateway::~Gateway() {
  if (err_.empty()) return;
  // A stop signal rather than SIGKILL: the graceful end is where a sanitized
  // build checks for leaks. One still draining after a short grace (a test
  // left a client hanging) is killed unchecked.
  child_.Stop(SIGTERM, std::chrono::seconds(2));
  // Read only after the stop, so that reports written during shutdown are included.
  std::string err = Stderr();
  for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "runtime error:"}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << "kova_http reported:\n" << err;
      break;
    }
  }
}

bool Gateway::Start(const std::string& dir, int backend_port, const std::vector<std::string>& extra,
                    const std::vector<std::string>& env, int cpus) {
  log_dir_ = dir + "/log";
  mkdir(log_dir_.c_str(), 0700);
  err_ = dir + "/gateway.err";
  // Child applies entries in order, so a TMPDIR in `env` overrides this one.
  std::vector<std::string> environment = {"TMPDIR=" + dir};
  environment.insert(environment.end(), env.begin(), env.end());
  // A free port can be taken by another test in the meantime: retry a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> argv = {BuildDir() + "/kova_http", "-host", "127.0.0.1", "-port",
                                     std::to_string(backend_port), "-listen", std::to_string(port_),
                                     "-log_dir", log_dir_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!child_.Start(argv, dir + "/gateway.out", err_, environment, {.cpus = cpus})) return false;
    if (WaitAccepting(child_, port_)) return true;
    // The failed attempt must be gone before child_ is started again, as it tracks a single pid.
    child_.Stop(SIGKILL);
  }
  port_ = 0;
  return false;
}

std::string Gateway::Stderr() const { return ReadFile(err_); }

GatewayProcess::GatewayProcess(int backend_port, std::vector<std::string> extra_args,
                               std::vector<std::string> env, int cpus) {
  // Without a temporary directory the start is skipped, and pid_ stays -1.
  started_ = !dir_.path().empty() && gateway_.Start(dir_.path(), backend_port, extra_args, env, cpus);
  pid_ = gateway_.child().pid();
  if (!started_) ADD_FAILURE() << "kova_http did not start: " << Stderr();
}

}  // namespace kova::testing
