// The route handler: the one handler every route runs, reading the route's
// row of the table (gateway/route_row.h) for what differs: the request type
// and where it comes from, the backend method, the reply type.
//
// A handler runs on its request's loop: it builds the call context, decodes
// the request message and starts the backend call, and returns; the reply is
// written from the call's completion, posted back to the same loop. A request
// that does not decode gets its error reply the same way, posted (one path
// for both outcomes); only a bad Grpc-Timeout is answered before the handler
// returns. When the client goes away first, the backend call is cancelled.
#ifndef KOVA_GATEWAY_ROUTE_HANDLER_H_
#define KOVA_GATEWAY_ROUTE_HANDLER_H_

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "backend/connection.h"
#include "base/status.h"
#include "gateway/process_context.h"
#include "gateway/route_row.h"
#include "gateway/router.h"

namespace kova::gateway {

// The handler of `row`, calling through `conn`. `router` must outlive it.
RouteHandler NewRouteHandler(const Router& router, const RouteRow& row, std::shared_ptr<backend::Connection> conn);

// Adds `rows` to `router` in order, each with its own handler on `conn`.
void AddRoutes(Router& router, std::span<const RouteRow> rows, const std::shared_ptr<backend::Connection>& conn);

// What every Register<Service>HandlerFromEndpoint does: opens a connection
// to `endpoint` (connecting goes on in the background), hands it to
// `register_handler`, and closes it at once when that fails, else when `ctx`
// ends. A close that fails is the RPC log's INFO line
// "Failed to close conn to <endpoint>: <error>".
Status RegisterFromEndpoint(ProcessContext& ctx, const std::string& endpoint, const backend::DialOptions& opts,
                            const std::function<Status(std::shared_ptr<backend::Connection>)>& register_handler);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_ROUTE_HANDLER_H_
