// A row of the route table: the facts that set one route apart from the
// others. The table itself is generated from the schema's HTTP bindings
// (api/api.pb.routes.h, by api/gen/); the one handler that serves a row is
// gateway/route_handler.h, and the API reference (docs/gen/) is written from
// the same rows. Plain constant data, shared by every loop.
#ifndef KOVA_GATEWAY_ROUTE_ROW_H_
#define KOVA_GATEWAY_ROUTE_ROW_H_

#include <span>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace kova::gateway {

// Where a route's request message comes from.
enum class RequestForm {
  kBody,   // the JSON body, when there is one; the query is not read
  kQuery,  // the URL query (FillFromQuery); the body is not read
  kEmpty,  // nothing: the request type has no fields
};

struct RouteRow {
  // Service, method and binding index (0 for the POST binding, 1 for the GET
  // binding): "Wallet_GetAccount_0". The route's items are named after it.
  std::string_view name;
  std::string_view http_method;  // "POST"
  std::string_view path;         // "/wallet/getaccount": literal segments only
  std::string_view full_method;  // "/protocol.Wallet/GetAccount"
  const google::protobuf::Descriptor* (*request)();  // the request message's type
  const google::protobuf::Descriptor* (*reply)();    // the reply message's type
  RequestForm form;
  // Query form: the field paths the query may not set (the exclusion filter
  // filter_<name>); a key on such a path, or below it, is left out.
  std::span<const std::string_view> filter;
};

// A served service and its routes, in registration order.
struct ServiceRoutes {
  std::string_view service;  // "protocol.Wallet"
  std::span<const RouteRow> routes;
};

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_ROUTE_ROW_H_
