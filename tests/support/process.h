// Process helpers of the end-to-end tests: child processes (the gateway, the
// development node, nginx, a static file server, a headless browser),
// temporary directories, free loopback ports, files. Each Child stops only
// the process it started, by its pid, at the latest in its destructor.
// Every wait is bounded.
#ifndef KOVA_TESTS_SUPPORT_PROCESS_H_
#define KOVA_TESTS_SUPPORT_PROCESS_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kova::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ChildOptions {
  bool truncate = false;  // the output files are truncated, not appended to
  int cpus = 0;           // > 0: kept to that many of the usable cores
};

class Child {
 public:
  Child() = default;
  ~Child();  // SIGKILL if still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] (a path) with argv, standard input from /dev/null and
  // standard output and error appended to the two files. `env` entries
  // ("NAME=value") are added to the environment, replacing inherited ones.
  // No other descriptor of the test lives on in the child (an inherited
  // listening socket would keep a test backend's port bound). False if it
  // cannot fork.
  bool Start(const std::vector<std::string>& argv, const std::string& stdout_path,
             const std::string& stderr_path, const std::vector<std::string>& env = {},
             const ChildOptions& options = {});

  // True while the process has not exited (reaps it when it has).
  bool Running();
  // Sends `signal`, waits up to `grace` for the exit, then SIGKILLs. Returns
  // the wait status, or -1 when nothing was running.
  int Stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits up to `limit` for an exit on its own; the wait status, or -1.
  int Wait(std::chrono::milliseconds limit);

  // The process started last (still valid after it has exited), or -1.
  int pid() const { return started_; }

 private:
  int pid_ = -1;  // while running
  int started_ = -1;
  int status_ = -1;
};

// Polls `done` every 20 ms until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
// Replaces every `from` in `*text`; returns how many were replaced.
int ReplaceAll(std::string* text, const std::string& from, const std::string& to);
// Number of times `needle` occurs in `haystack`.
int Count(const std::string& haystack, const std::string& needle);

// $KOVA_BUILD_DIR as ctest sets it ("build" when run by hand from the source
// tree), and $KOVA_SOURCE_DIR or else the source tree this was built from.
std::string BuildDir();
std::string SourceDir();

// Full path of a program found on PATH, or "" (also tries /usr/sbin, /sbin).
std::string FindProgram(const std::string& name);

// A port that was free a moment ago on every interface (so on 127.0.0.1
// too), as the gateway binds its listen port.
int FreePort();
// A TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);
// True once something accepts TCP connections on 127.0.0.1:port.
bool Accepts(int port);
// Waits up to `limit` until 127.0.0.1:port accepts while `child` runs; false
// when the child ended first or the limit passed.
bool WaitAccepting(Child& child, int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// build/kova_devnode on 127.0.0.1 with a system-chosen port.
class Devnode {
 public:
  // Starts the node; on success port() is the port it listens on.
  bool Start(const std::string& dir, const std::string& block_interval = "500ms");
  int port() const { return port_; }
  Child& child() { return child_; }
  std::string Output() const;

 private:
  Child child_;
  int port_ = 0;
  std::string out_;
};

// build/kova_http in front of 127.0.0.1:<backend_port>, listening on a free
// port, logging into <dir>/log, its output in <dir>/gateway.{out,err},
// TMPDIR=<dir>. `extra` flags go after the standard ones, `env` entries are
// added to its environment. The destructor fails the current test when the
// gateway's standard error holds a sanitizer report (a sanitizer build
// stops at its first one, which may come after the last reply a test reads).
class Gateway {
 public:
  Gateway() = default;
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  bool Start(const std::string& dir, int backend_port, const std::vector<std::string>& extra = {},
             const std::vector<std::string>& env = {}, int cpus = 0);
  int port() const { return port_; }
  const std::string& log_dir() const { return log_dir_; }
  Child& child() { return child_; }
  std::string Stderr() const;

 private:
  Child child_;
  int port_ = 0;
  std::string log_dir_;
  std::string err_;
};

// A Gateway in a temporary directory of its own, started on construction
// (a failure to start fails the current test). `cpus` > 0 keeps it to that
// many of the usable cores (it runs one loop per usable core), so a
// measurement does not depend on the size of the machine.
class GatewayProcess {
 public:
  GatewayProcess(int backend_port, std::vector<std::string> extra_args = {},
                 std::vector<std::string> env = {}, int cpus = 0);

  int port() const { return gateway_.port(); }
  bool running() const { return started_; }
  int pid() const { return pid_; }
  // What the process wrote to standard error so far.
  std::string Stderr() const { return gateway_.Stderr(); }

 private:
  TempDir dir_;  // outlives the process, which is stopped first
  Gateway gateway_;
  bool started_ = false;
  int pid_ = -1;
};


}  // namespace kova::testing

#endif  // KOVA_TESTS_SUPPORT_PROCESS_H_
