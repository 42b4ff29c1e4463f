// A gateway front with an empty route table: every request walks the HTTP
// server and the router and gets the router's plain-text 404. Used by
// bench/run-serving.sh when the full gateway binary is not built.
//
//   kova_serve_404 PORT [LOOPS]     (LOOPS 0 or absent: one per usable core)
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "gateway/event_loops.h"
#include "gateway/http_server.h"
#include "gateway/router.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [LOOPS]\n", argv[0]);
    return 2;
  }
  kova::gateway::RaiseOpenFileLimit();
  kova::EventLoops loops(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0);
  kova::gateway::Router router;
  kova::gateway::HttpServer server(loops, router.AsHandler());
  kova::Status s = server.Listen(std::strtol(argv[1], nullptr, 10));
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  loops.Start();
  s = server.Serve();
  std::fprintf(stderr, "%s\n", s.message().c_str());
  return 1;
}
