// Stack traces for the leveled log's fatal path and log_backtrace_at.
//
// Frames are printed one per line as "    #N function+0xoff (binary)" where
// symbols are known (the gateway links with -rdynamic), raw addresses
// otherwise. Not for signal handlers: both functions allocate.
#ifndef KOVA_LOG_STACKS_H_
#define KOVA_LOG_STACKS_H_

#include <string>

namespace kova {

// The calling thread's block:
//   "thread 1234 [kova_http]:\n" followed by its frames and a blank line.
std::string CurrentThreadStack();

// The same block for every thread of the process, the caller's first. Other
// threads are asked for their frames with a signal and answer from its
// handler; a thread that does not answer within a short wait is listed
// without frames.
std::string AllThreadStacks();

}  // namespace kova

#endif  // KOVA_LOG_STACKS_H_
