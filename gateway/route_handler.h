// Route handlers: the one handler shape every route runs. A route differs
// from the others only in its request function (which message it builds,
// from which part of the request, and which backend method it calls) and in
// its reply type.
//
// A handler runs on its request's loop: it prepares the call context, starts
// the backend call through the request function and returns; the reply is
// written from the call's completion, posted back to the same loop. When the
// client goes away first, the backend call is cancelled.
#ifndef KOVA_GATEWAY_ROUTE_HANDLER_H_
#define KOVA_GATEWAY_ROUTE_HANDLER_H_

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "backend/connection.h"
#include "base/metadata.h"
#include "base/status.h"
#include "gateway/call_context.h"
#include "gateway/http.h"
#include "gateway/reply.h"
#include "gateway/router.h"

namespace kova::gateway {

// What a request function hands back: the call's status, the reply's wire
// bytes (when OK) and the server metadata the call collected (empty when the
// request could not be decoded and no call was made).
using RequestResult = backend::CallResult;
using RequestDone = std::function<void(RequestResult)>;

// A route's reply forwarder: ForwardReply with the route's reply type.
using ReplyForwarder = void (*)(const HandlerContext& ctx, const Router& router, const Marshaler& m,
                                const ResponseWriterPtr& w, const Request& r, std::string_view wire);

// A route's request function. Builds the request message from `r`, starts
// the one backend call and returns its handle; `done` then runs once on
// `loop`. When decoding fails it calls `done` at once with InvalidArgument and
// returns nullptr.
using RequestFunction = std::function<std::shared_ptr<backend::Call>(
    const CallContext& ctx, const Marshaler& inbound, const RequestPtr& r, boost::asio::any_io_executor loop,
    RequestDone done)>;

// The handler of one route. `router` must outlive it.
RouteHandler NewRouteHandler(const Router& router, ReplyForwarder forward, RequestFunction request_function);

// Body form: a request that carries a body (a positive Content-Length, or a
// non-empty chunked body) is read as the JSON form of `type`; otherwise the
// message stays empty. Writes the message's wire bytes to `*wire`.
Status DecodeBodyForm(const Marshaler& inbound, const Request& r, const google::protobuf::Descriptor* type,
                      std::string* wire);

// Query form: the URL query applied to an empty message of `prototype`'s type.
Status DecodeQueryForm(const google::protobuf::Message& prototype, const Request& r, std::string* wire);

// The backend call options of a call context.
backend::CallOptions CallOptionsOf(const CallContext& ctx);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_ROUTE_HANDLER_H_
