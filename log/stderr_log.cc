/*
 * Builds a time-stamped line and pushes it to a descriptor: LogStderr takes the current local
 * time, StderrLine formats it, and WriteAll loops until the bytes are out or an error stops it.
 */
#include "log/stderr_log.h"

#include <unistd.h>

#include <cerrno>

namespace kova {

void LogStderr(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  // One write per line, so lines of different loops never interleave.
  WriteAll(2, StderrLine(tm, msg));
}

std::string StderrLine(const std::tm& when, std::string_view msg) {
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &when);
  std::string line(stamp, n);
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    // After a short write of 30 of 100 bytes, the next pass sends the other 70.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace kova
