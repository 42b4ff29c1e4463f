// The HTTP server's error line: "YYYY/MM/DD hh:mm:ss message\n" (local time)
// on standard error, always written (no level, no threshold). It carries what
// the server reports about a connection it serves ("http: panic serving ...",
// "http: Accept error: ..."). Also the one write loop every log writer here
// uses, so a line goes out whole in a single write() where the system allows.
// Safe from any thread.
#ifndef KOVA_LOG_STDERR_LOG_H_
#define KOVA_LOG_STDERR_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace kova {

// Writes one line on standard error: the local time, `msg`, and a newline
// unless `msg` ends in one.
void LogStderr(std::string_view msg);

// The line as written, for the time `when`.
std::string StderrLine(const std::tm& when, std::string_view msg);

// Writes all of `data` to `fd`, retrying on EINTR and short writes; gives up
// silently on any other error (a log has nowhere to report it).
void WriteAll(int fd, std::string_view data);

}  // namespace kova

#endif  // KOVA_LOG_STDERR_LOG_H_
