/*
 * Turns the node's command line into an Options or an exit status. ParseFlags registers one
 * callback per flag; FlagSet hands each value to its callback, which checks it and writes it
 * straight into the caller's Options, or returns the message that rejects it. Parse errors and
 * stray arguments go through Fail, which prints the error with the usage and yields 2.
 */
#include "devnode/flags.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace kova::devnode {

const char kUsage[] =
    "Usage: kova_devnode [flags]\n"
    "A development node: a small blockchain kept in memory and lost on exit, serving\n"
    "protocol.Wallet and protocol.WalletSolidity over gRPC (plaintext) for kova_http.\n"
    "Transaction signatures are NOT verified: any transaction of a funded account is accepted.\n"
    "  -listen host:port\n"
    "        address to serve on; port 0 picks a free port (default \"127.0.0.1:50051\")\n"
    "  -block_interval duration\n"
    "        time between blocks, e.g. 3s, 500ms, 1m or a number of seconds (default 3s)\n"
    "  -h, -help\n"
    "        print this text\n";

// Reads the leading digits, then matches whatever is left as the unit, so "1.5s" fails on the unit
// ".5s". "500ms" gives 500 and "2m" gives 120000. `ms` is written only on success.
bool ParseDuration(const std::string& text, int64_t* ms) {
  size_t digits = 0;
  int64_t value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // Checked before multiplying, so the value stays at or below 10,000,000,009; even as minutes
    // that is about 6e14 ms, well inside int64_t.
    if (value > 1'000'000'000) return false;
    value = value * 10 + (text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || value == 0) return false;
  std::string_view unit = std::string_view(text).substr(digits);
  if (unit == "ms") {
    *ms = value;
  } else if (unit == "s" || unit.empty()) {
    *ms = value * 1000;
  } else if (unit == "m") {
    *ms = value * 60 * 1000;
  } else {
    return false;
  }
  return true;
}

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "kova_devnode: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Accepts "host:port" with a port from 0 to 65535; the host may be a
// bracketed IPv6 address.
bool ValidListen(const std::string& listen) {
  // The last colon splits host from port, so "[::1]:50051" gives port 50051.
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == listen.size()) return false;
  std::string port = listen.substr(colon + 1);
  // At most five digits get through, so stoi below cannot overflow.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(port) <= 65535;
}

}  // namespace

int ParseFlags(int argc, char** argv, Options* options) {
  FlagSet flags;
  flags.Define("listen", "host:port", "address to serve on", "", false, [options](std::string_view v) {
    if (!ValidListen(std::string(v))) return std::string("want host:port");
    options->listen.assign(v);
    return std::string();
  });
  flags.Define("block_interval", "duration", "time between blocks", "", false, [options](std::string_view v) {
    if (!ParseDuration(std::string(v), &options->block_interval_ms))
      return std::string("want a positive duration such as 3s");
    return std::string();
  });
  // Skips the program name; an argc of 0 gives an empty list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> rest;
  std::string error;
  switch (flags.Parse(args, &error, &rest)) {
    case FlagSet::Result::kHelp:
      std::fputs(kUsage, stdout);
      return 0;
    case FlagSet::Result::kError:
      return Fail(error);
    case FlagSet::Result::kOk:
      break;
  }
  if (!rest.empty()) return Fail("unexpected argument " + rest[0]);
  return -1;
}

}  // namespace kova::devnode
