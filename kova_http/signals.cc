#include "kova_http/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/sanitizers.h"

#if KOVA_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace kova {
namespace {

// The signals taken over; fixed by BlockStopSignals() before any thread
// starts, read afterwards.
sigset_t g_stop_set;

std::mutex g_drain_mu;
Drain g_drain;  // guarded by g_drain_mu

// The next stop signal: read from `fd` (a signalfd), or by sigwait when
// there is none.
int NextSignal(int fd) {
  if (fd >= 0) {
    signalfd_siginfo info;
    for (;;) {
      ssize_t n = read(fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  sigset_t set = g_stop_set;
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

// After the first SIGTERM: runs the drain, if one is set, and waits until it
// reports it is over, kDrainLimit passes or another stop signal comes on
// `fd`. Returns the signal the process is to die of.
int DrainThenStop(int fd) {
  // Stays open for good: the drain may report after the wait has ended.
  const int over = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (over < 0) return SIGTERM;
  {
    std::lock_guard<std::mutex> l(g_drain_mu);
    if (!g_drain) return SIGTERM;
    g_drain([over] {
      uint64_t one = 1;
      (void)!write(over, &one, sizeof one);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  pollfd fds[2] = {{over, POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return SIGTERM;
    int n = poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0) return SIGTERM;
    if (n > 0) return NextSignal(fd);
  }
}

}  // namespace

void BlockStopSignals() {
  sigemptyset(&g_stop_set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // One started ignored (nohup, a background job of a script) stays so: a
    // blocked signal is queued even when ignored, and would end us.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&g_stop_set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &g_stop_set, nullptr);
}

void StartStopSignalThread(std::function<void()> on_stop) {
  if (sigisemptyset(&g_stop_set)) return;  // all ignored: nothing to wait for
  std::thread([on_stop = std::move(on_stop)] {
    const int fd = signalfd(-1, &g_stop_set, SFD_CLOEXEC);
    int sig = NextSignal(fd);
    if (sig == SIGTERM) sig = DrainThenStop(fd);
    on_stop();
#if KOVA_UNDER_ASAN
    // Dying of a signal skips the leak check a sanitized build makes at exit:
    // make it here, after the stop has freed what it frees.
    __lsan_do_recoverable_leak_check();
#endif
    // Die of the same signal, so the parent sees what happened.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    pthread_kill(pthread_self(), sig);
    _exit(128 + sig);  // not reached
  }).detach();
}

void SetDrain(Drain drain) {
  std::lock_guard<std::mutex> l(g_drain_mu);
  g_drain = std::move(drain);
}

}  // namespace kova
