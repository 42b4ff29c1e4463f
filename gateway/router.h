// Router: picks the route of each request by method and path, and answers
// by itself (plain text) when none fits. It also carries the settings the
// route handlers read: the marshalers by content type and the policy that
// names reply headers after server-metadata keys (the call metadata's own
// policy is MatchIncomingHeader, gateway/call_context.h).
//
// Filled at start-up (AddRoute) before serving starts, read-only afterwards:
// every loop dispatches through it at once without a lock. Adding routes
// while serving is not supported.
//
// Dispatch (Serve):
//   1. the decoded path must begin with "/", else 400 "Bad Request";
//   2. it is matched as a whole: a route's path is literal segments, so
//      equal text is equal segments; empty segments count ("//a" and "a/"
//      hold one), and a decoded %2F separates like "/";
//   3. the last ":" of the last segment starts the verb; a segment that
//      begins with ":" is 404 "Not Found"; no route has a verb, so a request
//      with one reaches none (a ":" that ends the path leaves the verb
//      empty and is dropped);
//   4. method override: a POST whose "X-HTTP-Method-Override" is non-empty
//      and whose Content-Type is exactly "application/x-www-form-urlencoded"
//      becomes the override in upper case, after the form (query and body,
//      body at most 10 MiB: "http: POST too large") is parsed; a parse error
//      is 400 with its text;
//   5. the routes of the method in registration order; the first match wins;
//   6. else a match under another method is 405 "Method Not Allowed";
//   7. else 404 "Not Found".
#ifndef KOVA_GATEWAY_ROUTER_H_
#define KOVA_GATEWAY_ROUTER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "gateway/http.h"
#include "json/json.h"

namespace kova::gateway {

// The method override of step 4: its header, the one Content-Type it works
// with, and the most body its form may have.
inline constexpr std::string_view kMethodOverrideHeader = "X-HTTP-Method-Override";
inline constexpr std::string_view kMethodOverrideContentType = "application/x-www-form-urlencoded";
inline constexpr size_t kMaxOverrideFormBytes = 10 << 20;  // 10,485,760

// A route's handler. It may finish the reply before it returns or later,
// from a completion posted to the writer's loop.
using RouteHandler = std::function<void(const ResponseWriterPtr&, const RequestPtr&)>;

// The JSON mapping as the gateway configures it (json/json.h).
using Marshaler = json::Marshaler;
// Content type -> marshaler; the gateway holds one entry, "*".
using MarshalerRegistry = std::map<std::string, std::shared_ptr<const Marshaler>, std::less<>>;

// Maps a server-metadata key to the reply header it travels under, or
// refuses it (second = false).
using HeaderMatcher = std::function<std::pair<std::string, bool>(std::string_view)>;

class Router {
 public:
  // Default settings: no routes, an empty `MarshalerRegistry` (start-up puts
  // the JSON marshaler under "*") and the outgoing matcher that puts
  // "Grpc-Metadata-" before every key.
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a route to `method`'s list (exact, case-sensitive method).
  // REQUIRES: `path` is "/" and literal segments joined by "/", none empty
  // and none holding ":" (the route table's generator refuses anything else).
  void AddRoute(std::string method, std::string path, RouteHandler handler);

  // The dispatch described above. Calls exactly one route handler or writes
  // exactly one plain-text reply.
  void Serve(const ResponseWriterPtr& w, const RequestPtr& r) const;

  // This router as the server's Handler. The router must outlive it.
  Handler AsHandler() const;

  // Settings read by the route handlers; set at start-up only.
  MarshalerRegistry marshaler_registry;
  HeaderMatcher outgoing_header_matcher;

 private:
  struct Route {
    std::string path;
    RouteHandler handler;
  };
  struct MethodRoutes {
    std::string method;
    std::vector<Route> routes;
  };

  const MethodRoutes* Find(std::string_view method) const;

  std::vector<MethodRoutes> methods_;  // in order of first registration
};

// The router's plain-text reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", `status`, and `text` plus "\n" as body.
// Headers already set on `w` stay. Finishes the reply.
void WritePlainError(const ResponseWriterPtr& w, const Request& r, std::string_view text,
                     int status);

// Parses an application/x-www-form-urlencoded text ("a=1&b=x+y", pieces
// split at "&" and ";") into `*out`, appending in order. Returns the first
// malformed escape as an error (`invalid URL escape "%zz"`) but keeps the
// pieces before and after it.
Status ParseUrlEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_ROUTER_H_
