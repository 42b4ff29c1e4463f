// kova_http: the process entry. Reads top-down in the order of a run.
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/heap.h"
#include "gateway/http_server.h"
#include "json/json.h"
#include "kova_http/options.h"
#include "kova_http/run.h"
#include "kova_http/signals.h"
#include "log/leveled_log.h"
#include "log/protobuf_log.h"
#include "log/rpc_log.h"
#include "registry/registry.h"

#include <signal.h>
#include <unistd.h>

namespace {

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // Large replies reuse the heap's pages instead of fresh ones each time.
  kova::gateway::TuneHeap();
  // Before any thread exists, so every thread inherits the mask.
  kova::BlockStopSignals();
  // A client gone mid-reply must not end the gateway.
  signal(SIGPIPE, SIG_IGN);
  // libprotobuf's messages go to the leveled log, never raw to stderr.
  kova::klog::RouteProtobufLog();
  // The RPC log's two environment variables, read once.
  kova::rpclog::Init();

  // The message registry is complete before anything reads the command line.
  if (kova::Status st = kova::registry::Init(); !st.ok()) {
    WriteStderr("kova_http: " + st.message() + "\n");
    return 2;
  }
  // The JSON mapping's tables of every registered type, so that the first
  // request costs what the others do.
  kova::json::Init();

  std::vector<std::string> args(argv, argv + argc);
  kova::Options options;
  std::string diagnostics;
  if (int code = kova::ReadFlags(args, &options, &diagnostics); code >= 0) {
    WriteStderr(diagnostics);
    return code;
  }

  kova::klog::Install(std::make_unique<kova::klog::Logger>(
      kova::klog::LogEnv::Default(),
      kova::klog::SystemIdentity(args.empty() ? std::string() : args[0]), options.log));
  kova::klog::Default().StartFlusher();
  kova::StartStopSignalThread(
      [] { kova::klog::Default().FlushWithin(kova::klog::kFatalFlushLimit); });

  // Best effort: a busy gateway runs out of descriptors later.
  kova::gateway::RaiseOpenFileLimit();

  kova::Status st = kova::run(options);
  kova::klog::Fatal(st.message());
}
