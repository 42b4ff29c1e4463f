#include "gateway/http_server.h"

namespace kova::gateway {

struct HttpServer::Impl {
  EventLoops& loops;
  Handler handler;
};

HttpServer::HttpServer(EventLoops& loops, Handler handler)
    : impl_(new Impl{loops, std::move(handler)}) {}
HttpServer::~HttpServer() = default;
Status HttpServer::Listen(int64_t port) { return UnimplementedError("http server not built yet"); }
uint16_t HttpServer::port() const { return 0; }
Status HttpServer::Serve() { return UnimplementedError("http server not built yet"); }
void HttpServer::Close() {}

Status ListenAndServe(int64_t port, Handler handler, EventLoops& loops) {
  HttpServer server(loops, std::move(handler));
  Status s = server.Listen(port);
  if (!s.ok()) return s;
  return server.Serve();
}

Status RaiseOpenFileLimit() { return Status(); }

}  // namespace kova::gateway
