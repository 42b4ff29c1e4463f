#include "kova_http/run.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.pb.gw.h"
#include "gateway/event_loops.h"
#include "gateway/process_context.h"
#include "gateway/reply.h"
#include "gateway/http_server.h"
#include "gateway/router.h"
#include "kova_http/cors.h"
#include "kova_http/signals.h"

namespace kova {
Status run(const Options& options) {
  EventLoops loops(0);  // one per core
  // Declared after the loops, so its closing tasks run while they exist.
  gateway::ProcessContext ctx(loops);

  // The router with its defaults: the JSON marshaler for every content type.
  gateway::Router router;
  router.marshaler_registry.emplace("*", std::make_shared<const gateway::Marshaler>());

  const std::string endpoint = options.BackendEndpoint();
  std::printf("grpc server:  %s\n", endpoint.c_str());
  std::printf("http port  :  %lld\n", static_cast<long long>(options.listen));
  std::fflush(stdout);

  // One plaintext connection per service; neither waits for the backend.
  backend::DialOptions dial;
  dial.plaintext = true;
  if (Status st = protocol::RegisterWalletHandlerFromEndpoint(ctx, router, endpoint, dial); !st.ok()) return st;
  if (Status st = protocol::RegisterWalletSolidityHandlerFromEndpoint(ctx, router, endpoint, dial); !st.ok())
    return st;

  gateway::Handler handler = allowCORS(router.AsHandler());
  gateway::HttpServer server(loops, std::move(handler));
  Status st = server.Listen(options.listen);
  if (!st.ok()) return st;
  loops.Start();
  // SIGTERM stops serving in order (kova_http/signals.h).
  SetDrain([&server](std::function<void()> finished) { server.Shutdown(std::move(finished)); });
  st = server.Serve();
  SetDrain(nullptr);
  // Closed by that drain: the signal's thread ends the process when it is
  // over, and the connections it waits for need the loops and the backend.
  while (server.shutting_down()) std::this_thread::sleep_for(std::chrono::hours(1));
  return st;
}

}  // namespace kova
