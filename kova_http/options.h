// Options: the gateway's whole configuration, read from the command line.
// ReadFlags parses; acting on the options is left to the process entry.
#ifndef KOVA_KOVA_HTTP_OPTIONS_H_
#define KOVA_KOVA_HTTP_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "log/leveled_log.h"

namespace kova {

struct Options {
  // TCP port of the backend gRPC server (-port). Not range-checked here: a
  // bad port fails at the first backend call.
  int64_t port = 50051;
  // Host name or address of the backend gRPC server (-host), used verbatim;
  // an IPv6 literal needs its brackets.
  std::string host = "localhost";
  // TCP port the gateway serves HTTP on, every interface (-listen). Not
  // range-checked here: a bad port fails when serving starts.
  int64_t listen = 18890;
  // The leveled log's seven flags.
  klog::Settings log;

  // "host:port", the backend endpoint.
  std::string BackendEndpoint() const { return host + ":" + std::to_string(port); }
};

// Parses `argv` (argv[0] the invocation name) into *options. Returns -1 to
// carry on, or the exit status (2) for a bad command line or a help
// request, with what goes to standard error (the error line, if any, and
// the usage text) in *diagnostics.
int ReadFlags(const std::vector<std::string>& argv, Options* options, std::string* diagnostics);

// The usage text for `program`, as a help request shows it.
std::string UsageText(const std::string& program);

}  // namespace kova

#endif  // KOVA_KOVA_HTTP_OPTIONS_H_
