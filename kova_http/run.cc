#include "kova_http/run.h"

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/event_loops.h"
#include "gateway/http_server.h"
#include "gateway/router.h"
#include "kova_http/cors.h"

namespace kova {
namespace {

// The process context: what the backend registrations leave behind to be
// closed. Cancelled (closing tasks run, last first) when run returns.
class ProcessContext {
 public:
  ProcessContext() = default;
  ProcessContext(const ProcessContext&) = delete;
  ProcessContext& operator=(const ProcessContext&) = delete;
  ~ProcessContext() { Cancel(); }

  void OnCancel(std::function<void()> task) { closers_.push_back(std::move(task)); }

  void Cancel() {
    while (!closers_.empty()) {
      std::function<void()> task = std::move(closers_.back());
      closers_.pop_back();
      task();
    }
  }

 private:
  std::vector<std::function<void()>> closers_;
};

}  // namespace

Status run(const Options& options) {
  EventLoops loops(0);  // one per core
  // Declared after the loops, so its closing tasks run while they exist.
  ProcessContext ctx;

  gateway::Router router;

  const std::string endpoint = options.BackendEndpoint();
  std::printf("grpc server:  %s\n", endpoint.c_str());
  std::printf("http port  :  %lld\n", static_cast<long long>(options.listen));
  std::fflush(stdout);

  // Backend services: RegisterWalletHandlerFromEndpoint(ctx, router,
  // endpoint, plaintext dial options), then the WalletSolidity twin, each
  // returning its error at once. Until they exist the router holds no
  // routes and every request gets its 404.

  gateway::Handler handler = allowCORS(router.AsHandler());
  gateway::HttpServer server(loops, std::move(handler));
  Status st = server.Listen(options.listen);
  if (!st.ok()) return st;
  loops.Start();
  return server.Serve();
}

}  // namespace kova
