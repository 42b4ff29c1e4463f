// Stop signals. SIGTERM, SIGINT and SIGHUP are blocked in every thread and
// taken by one thread with sigwait(), outside any signal handler, so it may
// lock and write: it runs the stop task (the log flush), then ends the
// process as the signal itself would have. A stop signal the process was
// started with ignored is left alone and stays ignored.
#ifndef KOVA_KOVA_HTTP_SIGNALS_H_
#define KOVA_KOVA_HTTP_SIGNALS_H_

#include <functional>

namespace kova {

// Blocks the stop signals in the calling thread, and so in every thread it
// starts afterwards. REQUIRES: called before any other thread is started.
void BlockStopSignals();

// Starts the thread that waits for a stop signal, runs `on_stop`, restores
// the signal's default action and raises it again. The thread is detached
// and lives as long as the process. REQUIRES: BlockStopSignals() ran first.
void StartStopSignalThread(std::function<void()> on_stop);

}  // namespace kova

#endif  // KOVA_KOVA_HTTP_SIGNALS_H_
