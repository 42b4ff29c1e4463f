/*
 * Collects and prints call stacks, directly for the calling thread and by signal for the others.
 * AllThreadStacks() lists the thread ids, then serves them one at a time: it publishes a
 * StackRequest in g_request, signals the thread, and waits on the request's semaphore while
 * OnStackSignal fills in the frames on the target thread. Block() turns raw frames into text, with
 * Pretty() for the symbols. The handler must be installed before the first signal is sent, since a
 * real-time signal's default action ends the process.
 */
#include "log/stacks.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

namespace kova {
namespace {

constexpr int kMaxFrames = 64;

// One request for a thread's frames. A request that timed out is leaked on
// purpose: its thread may still answer into it later.
struct StackRequest {
  pid_t tid = 0;
  void* frames[kMaxFrames];
  int count = 0;
  sem_t done;
};

std::atomic<StackRequest*> g_request{nullptr};

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void OnStackSignal(int) {
  // The interrupted code may be about to read errno, so the handler puts it back.
  int saved = errno;
  StackRequest* r = g_request.load(std::memory_order_acquire);
  // A thread that timed out may run the handler during a later thread's request; the id check
  // keeps it from answering that one.
  if (r != nullptr && r->tid == Tid()) {
    r->count = ::backtrace(r->frames, kMaxFrames);
    ::sem_post(&r->done);
  }
  errno = saved;
}

int StackSignal() { return SIGRTMIN + 4; }

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder; do it here, not in a handler.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(StackSignal(), &sa, nullptr);
  });
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  // The name is empty when the thread has already gone and its file cannot be opened.
  return name.empty() ? "?" : name;
}

// "binary(mangled+0x1f) [0xaddr]" -> "demangled+0x1f (binary)".
std::string Pretty(std::string_view sym) {
  size_t open = sym.find('(');
  // Searching from the parenthesis skips a plus in the path: "/opt/c++/gw(main+0x1f) [0x4a]"
  // splits at the one before 0x1f, giving "main+0x1f (gw)".
  size_t plus = sym.find('+', open == std::string_view::npos ? 0 : open);
  size_t close = sym.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(sym);
  std::string binary(sym.substr(0, open));
  size_t slash = binary.rfind('/');
  if (slash != std::string::npos) binary.erase(0, slash + 1);
  std::string name;
  std::string offset;
  if (plus != std::string_view::npos && plus < close) {
    name.assign(sym.substr(open + 1, plus - open - 1));
    offset.assign(sym.substr(plus, close - plus));
  }
  // Without a symbol, as in "gw(+0x1f) [0x4a]", the raw text with its address is kept.
  if (name.empty()) return std::string(sym);
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) name = demangled;
  std::free(demangled);
  return name + offset + " (" + binary + ")";
}

std::string Block(pid_t tid, void* const* frames, int count, int skip) {
  std::string out = "thread " + std::to_string(tid) + " [" + ThreadName(tid) + "]:\n";
  if (count <= 0) {
    out += "    (no frames)\n\n";
    return out;
  }
  char** syms = ::backtrace_symbols(frames, count);
  for (int i = skip; i < count; ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "    #%d ", i - skip);
    out += num;
    if (syms != nullptr) {
      out += Pretty(syms[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "%p", frames[i]);
      out += addr;
    }
    out += '\n';
  }
  // backtrace_symbols returns one allocation that holds the strings too, so a single free releases
  // everything.
  std::free(syms);
  out += '\n';
  return out;
}

}  // namespace

std::string CurrentThreadStack() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  // Frame 0 is this function itself.
  return Block(Tid(), frames, n, /*skip=*/1);
}

std::string AllThreadStacks() {
  static std::mutex mu;  // one dump at a time: the request slot is global
  std::lock_guard<std::mutex> lock(mu);
  InstallHandler();
  std::string out = CurrentThreadStack();
  const pid_t self = Tid();
  std::vector<pid_t> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid != self) tids.push_back(tid);
    }
    ::closedir(d);
  }
  for (pid_t tid : tids) {
    auto* r = new StackRequest;
    r->tid = tid;
    ::sem_init(&r->done, 0, 0);
    g_request.store(r, std::memory_order_release);
    bool answered = false;
    if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) == 0) {
      timespec deadline;
      ::clock_gettime(CLOCK_REALTIME, &deadline);
      deadline.tv_nsec += 200 * 1000 * 1000;
      // tv_nsec must stay below one second: 900000000 plus 200000000 becomes one more second and
      // 100000000.
      if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
      }
      while (true) {
        if (::sem_timedwait(&r->done, &deadline) == 0) {
          answered = true;
          break;
        }
        // The deadline is absolute, so retrying after an interruption does not lengthen the wait.
        if (errno != EINTR) break;
      }
    }
    g_request.store(nullptr, std::memory_order_release);
    if (answered) {
      // The first two frames are the handler and the signal return trampoline.
      out += Block(tid, r->frames, r->count, /*skip=*/2);
      ::sem_destroy(&r->done);
      delete r;
    } else {
      out += Block(tid, nullptr, 0, 0);  // r leaks: a late answer may still land in it
    }
  }
  return out;
}

}  // namespace kova
