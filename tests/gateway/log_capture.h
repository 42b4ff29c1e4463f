// Captures what the RPC log writes at INFO while a piece of code runs.
#ifndef KOVA_TESTS_GATEWAY_LOG_CAPTURE_H_
#define KOVA_TESTS_GATEWAY_LOG_CAPTURE_H_

#include <cstdio>
#include <functional>
#include <string>

#include <unistd.h>

#include "log/rpc_log.h"

namespace kova::gateway::testing {

// The RPC log's lines written by `fn` with INFO enabled; the log is silent
// again (ERROR, standard error) afterwards.
inline std::string RpcLogOf(const std::function<void()>& fn) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return "tmpfile failed";
  rpclog::Config info;
  info.threshold = static_cast<int>(rpclog::Severity::kInfo);
  rpclog::SetOutputFdForTesting(fileno(f));
  rpclog::SetConfigForTesting(info);
  fn();
  rpclog::SetConfigForTesting(rpclog::Config{});
  rpclog::SetOutputFdForTesting(2);
  std::string out;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace kova::gateway::testing

#endif  // KOVA_TESTS_GATEWAY_LOG_CAPTURE_H_
