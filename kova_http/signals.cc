#include "kova_http/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <utility>

namespace kova {
namespace {

// The signals taken over; fixed by BlockStopSignals() before any thread
// starts, read afterwards.
sigset_t g_stop_set;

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
    sigset_t set = g_stop_set;
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    on_stop();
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

}  // namespace kova
