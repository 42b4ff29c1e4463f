/*
 * Wraps a handler in one that decides from three request strings, sets the origin header, and then
 * either finishes a preflight itself or calls the wrapped handler. The header is set before that
 * choice because the inner handler may already have sent its reply when it returns.
 */
#include "kova_http/cors.h"

#include <utility>

#include "log/leveled_log.h"

namespace kova {

CorsDecision DecideCors(std::string_view method, std::string_view origin,
                        std::string_view request_method) {
  CorsDecision d;
  // Without an Origin both flags stay false, so even an OPTIONS request goes on to `next`.
  if (origin.empty()) return d;
  d.allow_origin = true;
  // Exact bytes: "options" is no preflight.
  d.preflight = method == "OPTIONS" && !request_method.empty();
  return d;
}

std::string EscapeControlBytes(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // byte without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

void preflightHandler(const gateway::ResponseWriterPtr& w, const gateway::RequestPtr& r) {
  gateway::Headers& h = w->header();
  h.Set("Access-Control-Allow-Headers", std::string(kAllowedHeaders));
  h.Set("Access-Control-Allow-Methods", std::string(kAllowedMethods));
  klog::Info("preflight request for " + EscapeControlBytes(r->path));
}

gateway::Handler allowCORS(gateway::Handler next) {
  return [next = std::move(next)](const gateway::ResponseWriterPtr& w,
                                  const gateway::RequestPtr& r) {
    const gateway::Headers& in = r->headers;
    CorsDecision d = DecideCors(r->method, in.Get("Origin"), in.Get("Access-Control-Request-Method"));
    if (d.allow_origin) w->header().Set("Access-Control-Allow-Origin", std::string(kAllowedOrigin));
    if (d.preflight) {
      preflightHandler(w, r);
      w->Finish();  // 200, empty body
      return;
    }
    next(w, r);
  };
}

}  // namespace kova
