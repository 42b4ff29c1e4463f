// The cross-origin filter: the one handler the HTTP server calls. A request
// with an Origin header gets "Access-Control-Allow-Origin: *" on whatever
// reply it receives; a preflight (method exactly "OPTIONS", a non-empty
// Origin and a non-empty Access-Control-Request-Method) is answered here
// with 200, an empty body and the allowed headers and methods, and never
// reaches the router. Everything else passes on unchanged.
//
// Stateless; called concurrently from every event loop.
#ifndef KOVA_KOVA_HTTP_CORS_H_
#define KOVA_KOVA_HTTP_CORS_H_

#include <string>
#include <string_view>

#include "gateway/http.h"

namespace kova {

inline constexpr std::string_view kAllowedOrigin = "*";
inline constexpr std::string_view kAllowedHeaders = "Content-Type,Accept";
inline constexpr std::string_view kAllowedMethods = "GET,HEAD,POST,PUT,DELETE";

struct CorsDecision {
  bool allow_origin = false;  // add Access-Control-Allow-Origin
  bool preflight = false;     // answer here; do not pass on
  bool operator==(const CorsDecision&) const = default;
};

// The filter's choice from the request's method and the first values of
// its Origin and Access-Control-Request-Method headers (empty if absent).
CorsDecision DecideCors(std::string_view method, std::string_view origin,
                        std::string_view request_method);

// `path` with every control byte (below 0x20, and 0x7F) written as %XX, so a
// logged path can neither start a new line nor carry a NUL.
std::string EscapeControlBytes(std::string_view path);

// Wraps `next` (the router) in the filter.
gateway::Handler allowCORS(gateway::Handler next);

// Sets the preflight reply's two allow headers and logs
// "preflight request for <path>" at INFO. Writes no status and no body.
void preflightHandler(const gateway::ResponseWriterPtr& w, const gateway::RequestPtr& r);

}  // namespace kova

#endif  // KOVA_KOVA_HTTP_CORS_H_
