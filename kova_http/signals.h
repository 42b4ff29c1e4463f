// Stop signals. SIGTERM, SIGINT and SIGHUP are blocked in every thread and
// taken by one thread through a signalfd, outside any signal handler, so it
// may lock and write: it runs the stop task (the log flush), then ends the
// process as the signal itself would have. A stop signal the process was
// started with ignored is left alone and stays ignored.
//
// SIGTERM, once serving has set a drain, stops in order first: the drain
// stops taking connections and lets the requests in service be answered;
// the process ends when the drain reports it is over, after kDrainLimit, or
// at the next stop signal, whichever comes first. SIGINT and SIGHUP (and
// SIGTERM before a drain is set) end the process at once, as they always did:
// they are what a terminal sends, and whoever types ^C wants it gone now.
#ifndef KOVA_KOVA_HTTP_SIGNALS_H_
#define KOVA_KOVA_HTTP_SIGNALS_H_

#include <chrono>
#include <functional>

namespace kova {

// How long SIGTERM lets the requests in service finish, like the log flush
// that follows it (so a service manager waits up to twice this).
inline constexpr std::chrono::seconds kDrainLimit{10};

// Blocks the stop signals in the calling thread, and so in every thread it
// starts afterwards. REQUIRES: called before any other thread is started.
void BlockStopSignals();

// Starts the thread that waits for a stop signal, runs the drain if the
// signal is SIGTERM and one is set, runs `on_stop`, restores the signal's
// default action and raises it again: the process dies of SIGTERM after a
// drain too, or of the SIGINT or SIGHUP that cut it short. The thread is
// detached and lives as long as the process. REQUIRES: BlockStopSignals()
// ran first.
void StartStopSignalThread(std::function<void()> on_stop);

// What SIGTERM runs first: `drain(finished)` must return promptly and call
// `finished` once, from any thread, when it is over. nullptr clears it; a
// drain being started meanwhile has returned when this returns. Safe from
// any thread.
using Drain = std::function<void(std::function<void()> finished)>;
void SetDrain(Drain drain);

}  // namespace kova

#endif  // KOVA_KOVA_HTTP_SIGNALS_H_
