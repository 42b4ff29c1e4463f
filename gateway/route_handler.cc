#include "gateway/route_handler.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <google/protobuf/message.h>

#include "gateway/call_context.h"
#include "gateway/query.h"
#include "gateway/reply.h"
#include "log/rpc_log.h"

namespace kova::gateway {
namespace {

// A row with its types looked up once, at registration.
struct Route {
  RouteRow row;
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* reply;
  const google::protobuf::Message* prototype;  // of `request`, for the query form
};

// One request's call as it runs: shared by the handler, the client-gone
// watcher and the completion; touched on the request's loop only.
struct RouteCall {
  HandlerContext ctx;
  std::shared_ptr<backend::Call> call;
  bool completed = false;
};

// Body form: a request that carries a body (a positive Content-Length, or a
// non-empty chunked body) is read as the JSON form of the request type;
// otherwise the message stays empty.
Status DecodeBody(const Route& route, const Marshaler& inbound, const Request& r, std::string* wire) {
  bool has_body = r.content_length > 0 || (r.chunked && !r.body.empty());
  if (!has_body) return Status();
  auto parsed = inbound.Parse(r.body, route.request);
  if (!parsed.ok()) return InvalidArgumentError(parsed.status().message());
  *wire = std::move(*parsed);
  return Status();
}

// True when the key's field path is `path` or lies below it.
bool Under(std::string_view key, std::string_view path) {
  key = key.substr(0, key.find('['));
  return key.starts_with(path) && (key.size() == path.size() || key[path.size()] == '.');
}

// Query form: the URL query, less the keys the row's filter excludes,
// applied to an empty message of the request type.
Status DecodeQuery(const Route& route, const Request& r, std::string* wire) {
  QueryValues values = ParseQuery(r.raw_query);
  for (std::string_view excluded : route.row.filter)
    std::erase_if(values, [&](const auto& kv) { return Under(kv.first, excluded); });
  std::unique_ptr<google::protobuf::Message> m(route.prototype->New());
  if (Status s = FillFromQuery(m.get(), values); !s.ok()) return InvalidArgumentError(s.message());
  m->SerializeToString(wire);
  return Status();
}

Status DecodeRequest(const Route& route, const Marshaler& inbound, const Request& r, std::string* wire) {
  switch (route.row.form) {
    case RequestForm::kBody: return DecodeBody(route, inbound, r, wire);
    case RequestForm::kQuery: return DecodeQuery(route, r, wire);
    case RequestForm::kEmpty: return Status();
  }
  return Status();
}

// The call's outcome, on the request's loop: the server metadata kept, then
// the reply or the error written.
void Complete(const Route& route, const Router& router, const Marshaler& outbound, RouteCall& rc,
              const ResponseWriterPtr& w, const Request& r, backend::CallResult res) {
  rc.completed = true;
  rc.call.reset();
  AttachServerMetadata(&rc.ctx, std::move(res.header), std::move(res.trailer));
  if (!res.status.ok()) return WriteErrorReply(rc.ctx, router, outbound, w, r, res.status);
  ForwardReply(rc.ctx, router, outbound, w, r, route.reply, res.reply);
}

}  // namespace

RouteHandler NewRouteHandler(const Router& router, const RouteRow& row, std::shared_ptr<backend::Connection> conn) {
  const google::protobuf::Descriptor* request = row.request();
  auto route = std::make_shared<const Route>(Route{
      row, request, row.reply(), google::protobuf::MessageFactory::generated_factory()->GetPrototype(request)});
  return [&router, route, conn = std::move(conn)](const ResponseWriterPtr& w, const RequestPtr& r) {
    auto rc = std::make_shared<RouteCall>();
    // The watcher: a client that leaves cancels the backend call.
    w->OnClientGone([rc] {
      if (!rc->completed && rc->call) rc->call->Cancel();
    });

    auto [inbound, outbound] = ChooseMarshalers(router, *r);
    auto call_ctx = AnnotateCall(*r, std::chrono::steady_clock::now());
    if (!call_ctx.ok()) {
      rc->completed = true;
      return WriteErrorReply(rc->ctx, router, *outbound, w, *r, call_ctx.status());
    }

    auto done = [&router, route = route.get(), outbound = outbound, rc, w, r](backend::CallResult res) {
      Complete(*route, router, *outbound, *rc, w, *r, std::move(res));
    };
    std::string wire;
    if (Status st = DecodeRequest(*route, *inbound, *r, &wire); !st.ok()) {
      // Posted as a call's completion is, so the reply never comes before
      // the handler has returned.
      boost::asio::post(w->executor(), [done = std::move(done), st = std::move(st)]() mutable {
        done(backend::CallResult{std::move(st), {}, {}, {}});
      });
      return;
    }
    backend::CallOptions opts{call_ctx->deadline, std::move(call_ctx->metadata)};
    rc->call = conn->StartUnary(route->row.full_method, std::move(wire), std::move(opts), w->executor(),
                                std::move(done));
  };
}

void AddRoutes(Router& router, std::span<const RouteRow> rows, const std::shared_ptr<backend::Connection>& conn) {
  for (const RouteRow& row : rows)
    router.AddRoute(std::string(row.http_method), std::string(row.path), NewRouteHandler(router, row, conn));
}

Status RegisterFromEndpoint(ProcessContext& ctx, const std::string& endpoint, const backend::DialOptions& opts,
                            const std::function<Status(std::shared_ptr<backend::Connection>)>& register_handler) {
  auto conn = backend::Connection::Open(ctx.NextConnectionLoop(), endpoint, opts);
  if (!conn.ok()) return conn.status();
  std::shared_ptr<backend::Connection> c = *conn;
  Status st = register_handler(c);
  auto close = [c, endpoint] {
    Status cs = c->Close();
    if (!cs.ok() && rpclog::enabled(rpclog::Severity::kInfo))
      rpclog::Info("Failed to close conn to %s: %s", endpoint.c_str(), cs.message().c_str());
  };
  if (!st.ok()) {
    close();
    return st;
  }
  ctx.OnCancel(std::move(close));
  return st;
}

}  // namespace kova::gateway
