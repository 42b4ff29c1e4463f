/*
 * Keeps one list of routes per method and searches it linearly for text equal to the request's
 * path. Serve first settles the path, the verb and the method override, so the search sees the
 * method that finally counts. Each way out of Serve is one handler call or one plain-text reply,
 * and that reply is finished on the spot.
 */
#include "gateway/router.h"

#include "base/strings.h"

namespace kova::gateway {

// ---------------------------------------------------------------------------
// Router

Router::Router() {
  outgoing_header_matcher = [](std::string_view key) {
    return std::pair<std::string, bool>("Grpc-Metadata-" + std::string(key), true);
  };
}

void Router::AddRoute(std::string method, std::string path, RouteHandler handler) {
  for (auto& m : methods_) {
    if (m.method == method) {
      // A path added twice under one method is kept twice, but the search stops at the earlier
      // entry, so the later handler is not reached.
      m.routes.push_back(Route{std::move(path), std::move(handler)});
      return;
    }
  }
  methods_.push_back(MethodRoutes{std::move(method), {}});
  methods_.back().routes.push_back(Route{std::move(path), std::move(handler)});
}

const Router::MethodRoutes* Router::Find(std::string_view method) const {
  for (const auto& m : methods_)
    if (m.method == method) return &m;
  return nullptr;
}

void Router::Serve(const ResponseWriterPtr& w, const RequestPtr& r) const {
  std::string_view path = r->path;
  if (path.empty() || path[0] != '/') return WritePlainError(w, *r, "Bad Request", 400);

  // The verb: after the last ":" of the last segment.
  std::string_view verb;
  // The leading "/" checked above guarantees a hit. In "/a/b:c" the last segment starts at 3 and
  // the colon is at 4, giving verb "c" and path "/a/b"; in "/a:b/c" the colon lies before the last
  // segment and stays plain text.
  const size_t last_segment = path.rfind('/') + 1;
  if (size_t colon = path.rfind(':'); colon != std::string_view::npos && colon >= last_segment) {
    if (colon == last_segment) return WritePlainError(w, *r, "Not Found", 404);
    verb = path.substr(colon + 1);
    path = path.substr(0, colon);
  }

  RequestPtr req = r;
  std::string_view method = r->method;
  std::string_view override_method = r->headers.Get(kMethodOverrideHeader);
  if (!override_method.empty() && r->method == "POST" &&
      r->headers.Get("Content-Type") == kMethodOverrideContentType) {
    auto copy = std::make_shared<Request>();
    // Methods are compared exactly, so an override of "get" finds the GET routes only once it is
    // in upper case.
    copy->method = AsciiUpper(override_method);
    copy->target = r->target;
    copy->path = r->path;
    copy->raw_query = r->raw_query;
    copy->version = r->version;
    copy->headers = r->headers;
    copy->host = r->host;
    copy->remote_addr = r->remote_addr;
    copy->content_length = r->content_length;
    copy->chunked = r->chunked;
    Status s;
    if (r->body.size() > kMaxOverrideFormBytes) {
      s = InvalidArgumentError("http: POST too large");
    } else {
      // Body pairs come before query pairs in the form. Both texts are parsed even if the first
      // fails, and the body's error is the one reported.
      s = ParseUrlEncoded(r->body, &copy->form);
      Status q = ParseUrlEncoded(r->raw_query, &copy->form);
      if (s.ok()) s = q;
    }
    if (!s.ok()) return WritePlainError(w, *r, s.message(), 400);
    req = std::move(copy);
    // The view still points at the old "POST", so it must move to the copy before the search.
    method = req->method;
  }

  // No route has a verb: a request with one reaches none, under any method.
  if (verb.empty()) {
    if (const MethodRoutes* m = Find(method)) {
      for (const Route& route : m->routes)
        if (route.path == path) return route.handler(w, req);
    }
    // Also reached when the method has no list at all: an unknown method on a known path is 405,
    // not 404.
    for (const auto& m : methods_) {
      if (m.method == method) continue;
      for (const Route& route : m.routes)
        if (route.path == path) return WritePlainError(w, *req, "Method Not Allowed", 405);
    }
  }
  WritePlainError(w, *req, "Not Found", 404);
}

Handler Router::AsHandler() const {
  return [this](const ResponseWriterPtr& w, const RequestPtr& r) { Serve(w, r); };
}

void WritePlainError(const ResponseWriterPtr& w, const Request& r, std::string_view text,
                     int status) {
  Headers& h = w->header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // The headers must be set before this call, which sends them off with the status.
  w->WriteHeader(status);
  w->Write(text);
  w->Write("\n");
  w->Finish();
}

Status ParseUrlEncoded(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  Status first;
  while (!text.empty()) {
    size_t end = text.find_first_of("&;");
    std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    // Only the first "=" splits: "a=b=c" is key "a" with value "b=c", and a piece without "=" is a
    // key with an empty value.
    size_t eq = piece.find('=');
    std::string key, value;
    std::string_view part = piece.substr(0, eq);
    size_t bad = 0;
    bool ok = PercentDecode(part, Plus::kSpace, &key, &bad);
    if (ok && eq != std::string_view::npos) {
      // `bad` is an offset into `part`, so `part` must name the value before it is decoded, or the
      // error would quote bytes of the key.
      part = piece.substr(eq + 1);
      ok = PercentDecode(part, Plus::kSpace, &value, &bad);
    }
    if (!ok) {
      // The offending escape, up to three bytes.
      if (first.ok()) first = InvalidArgumentError("invalid URL escape \"" + std::string(part.substr(bad, 3)) + "\"");
      continue;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return first;
}

}  // namespace kova::gateway
