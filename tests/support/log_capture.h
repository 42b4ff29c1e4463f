// Captures what the logs write: the RPC log at INFO while a piece of code
// runs, and the leveled log of a whole test binary.
#ifndef KOVA_TESTS_SUPPORT_LOG_CAPTURE_H_
#define KOVA_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "log/leveled_log.h"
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

namespace kova::testing {

// The leveled log's platform in memory: standard error only, no files.
class LeveledLogCapture : public klog::LogEnv {
 public:
  klog::Timestamp Now() override { return {}; }
  StatusOr<std::unique_ptr<klog::LogFile>> CreateExclusive(const std::string&) override {
    return UnavailableError("no files here");
  }
  void ReplaceSymlink(const std::string&, const std::string&) override {}
  void WriteStderr(std::string_view data) override { err += data; }
  std::string Stacks(bool) override { return ""; }
  [[noreturn]] void Exit(int) override { std::abort(); }

  std::string err;  // what the log wrote to "standard error"
};

// Installs, on first use, a process-wide leveled log (logtostderr) that
// writes into the returned capture, which lives as long as the binary.
inline LeveledLogCapture* CaptureLeveledLog() {
  static LeveledLogCapture* capture = [] {
    auto* c = new LeveledLogCapture;
    klog::Settings s;
    s.logtostderr = true;
    klog::Identity id;
    id.pid = 1;
    klog::Install(std::make_unique<klog::Logger>(c, id, s));
    return c;
  }();
  return capture;
}

}  // namespace kova::testing

#endif  // KOVA_TESTS_SUPPORT_LOG_CAPTURE_H_
