// The development node's command line, parsed apart from acting on it (by
// the gateway's FlagSet, base/flags.h; the usage text is the node's own).
// Flags take one or two leading dashes and their value either after "=" or
// as the next argument, e.g. -listen 127.0.0.1:0 or --block_interval=500ms.
#ifndef KOVA_DEVNODE_FLAGS_H_
#define KOVA_DEVNODE_FLAGS_H_

#include <cstdint>
#include <string>

namespace kova::devnode {

struct Options {
  // Address the gRPC server listens on, host:port; port 0 picks a free one,
  // which the start-up line then names.
  std::string listen = "127.0.0.1:50051";
  // Time between two blocks, in milliseconds (-block_interval 3s).
  int64_t block_interval_ms = 3000;
};

// The usage text printed for -h and after a bad command line.
extern const char kUsage[];

// Fills `options` from the command line. Returns -1 to carry on, or the exit
// status to end with: 0 after printing the usage for -h, 2 after printing an
// error and the usage to standard error.
int ParseFlags(int argc, char** argv, Options* options);

// Parses a duration: a whole number followed by "ms", "s" or "m", or a bare
// number of seconds. Returns false for anything else or for zero.
bool ParseDuration(const std::string& text, int64_t* ms);

}  // namespace kova::devnode

#endif  // KOVA_DEVNODE_FLAGS_H_
