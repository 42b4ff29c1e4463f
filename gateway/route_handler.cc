#include "gateway/route_handler.h"

#include <chrono>

#include "gateway/query.h"
#include "registry/registry.h"
#include "registry/decode.h"

namespace kova::gateway {
namespace {

// Per-request state shared by the handler, the client-gone watcher and the
// call's completion; lives on the request's loop only.
struct Exchange {
  HandlerContext ctx;
  std::shared_ptr<backend::Call> call;
  bool done = false;
};

}  // namespace

Status DecodeBodyForm(const Marshaler& inbound, const Request& r, const google::protobuf::Descriptor* type,
                      std::string* wire) {
  wire->clear();
  // A chunked body is read like one of declared length; an empty one, like
  // Content-Length: 0, leaves the message empty.
  bool has_body = r.content_length > 0 || (r.chunked && !r.body.empty());
  if (!has_body) return Status();
  auto parsed = inbound.Parse(r.body, type);
  if (!parsed.ok()) return InvalidArgumentError(parsed.status().message());
  *wire = std::move(*parsed);
  return Status();
}

Status DecodeQueryForm(const google::protobuf::Message& prototype, const Request& r, std::string* wire) {
  std::unique_ptr<google::protobuf::Message> m(prototype.New());
  if (Status s = FillFromQuery(m.get(), ParseQuery(r.raw_query)); !s.ok()) return InvalidArgumentError(s.message());
  wire->clear();
  m->SerializeToString(wire);
  return Status();
}

backend::CallOptions CallOptionsOf(const CallContext& ctx) {
  backend::CallOptions opts;
  opts.deadline = ctx.deadline;
  opts.metadata = ctx.metadata;
  return opts;
}

RouteHandler NewRouteHandler(const Router& router, ReplyForwarder forward, RequestFunction request_function) {
  return [&router, forward, fn = std::move(request_function)](
             const ResponseWriterPtr& w, const RequestPtr& r) {
    auto ex = std::make_shared<Exchange>();
    // The watcher: a client that leaves cancels the backend call.
    w->OnClientGone([ex] {
      if (!ex->done && ex->call) ex->call->Cancel();
    });

    auto [inbound, outbound] = ChooseMarshalers(router, *r);
    auto ctx = AnnotateCall(*r, std::chrono::steady_clock::now());
    if (!ctx.ok()) {
      ex->done = true;
      WriteErrorReply(ex->ctx, router, *outbound, w, *r, ctx.status());
      return;
    }

    auto call = fn(*ctx, *inbound, r, w->executor(),
                   [&router, forward, outbound = outbound, ex, w, r](RequestResult res) {
                     ex->done = true;
                     ex->call.reset();
                     AttachServerMetadata(&ex->ctx, std::move(res.header), std::move(res.trailer));
                     if (!res.status.ok()) {
                       WriteErrorReply(ex->ctx, router, *outbound, w, *r, res.status);
                       return;
                     }
                     forward(ex->ctx, router, *outbound, w, *r, res.reply);
                   });
    if (!ex->done) ex->call = std::move(call);
  };
}

}  // namespace kova::gateway
