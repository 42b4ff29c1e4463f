#include "gateway/router.h"

#include <forward_list>

#include <boost/container/small_vector.hpp>

namespace kova::gateway {
namespace {

constexpr size_t kMaxFormBytes = 10 << 20;  // 10,485,760

std::string JoinSlash(std::span<const std::string_view> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form component ("+" is a space). False on a bad escape, with
// the offending escape (up to three bytes) in *bad.
bool UnescapeForm(std::string_view in, std::string* out, std::string* bad) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      *out += ' ';
    } else if (c == '%') {
      int hi = i + 1 < in.size() ? Unhex(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? Unhex(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *bad = std::string(in.substr(i, 3));
        return false;
      }
      *out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      *out += c;
    }
  }
  return true;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pattern

StatusOr<Pattern> Pattern::New(int version, std::vector<int> ops, std::vector<std::string> pool,
                               std::string verb) {
  if (version != 1) return InvalidArgumentError("unsupported pattern version " + std::to_string(version));
  if (ops.size() % 2 != 0) return InvalidArgumentError("malformed pattern: odd number of op codes");
  Pattern p;
  int stack = 0;
  bool seen_push_m = false;
  auto in_pool = [&](int i) { return i >= 0 && static_cast<size_t>(i) < pool.size(); };
  for (size_t i = 0; i < ops.size(); i += 2) {
    int code = ops[i], operand = ops[i + 1];
    std::string where = " at op " + std::to_string(i / 2);
    switch (code) {
      case static_cast<int>(OpCode::kNop):
        continue;
      case static_cast<int>(OpCode::kPush):
        ++stack;
        if (seen_push_m) ++p.tail_len_;
        break;
      case static_cast<int>(OpCode::kLitPush):
        if (!in_pool(operand)) return InvalidArgumentError("pattern literal index out of range" + where);
        ++stack;
        if (seen_push_m) ++p.tail_len_;
        break;
      case static_cast<int>(OpCode::kPushM):
        if (seen_push_m) return InvalidArgumentError("pattern takes the remaining segments twice" + where);
        seen_push_m = true;
        ++stack;
        break;
      case static_cast<int>(OpCode::kConcatN):
        if (operand < 1 || operand > stack)
          return InvalidArgumentError("pattern join count out of range" + where);
        stack -= operand - 1;
        break;
      case static_cast<int>(OpCode::kCapture):
        if (!in_pool(operand)) return InvalidArgumentError("pattern variable index out of range" + where);
        if (stack < 1) return InvalidArgumentError("pattern binds with nothing taken" + where);
        --stack;
        break;
      default:
        return InvalidArgumentError("unknown pattern op code " + std::to_string(code) + where);
    }
    p.ops_.push_back(Op{static_cast<OpCode>(code), operand});
  }
  p.pool_ = std::move(pool);
  p.verb_ = std::move(verb);
  return p;
}

bool Pattern::Match(std::span<const std::string_view> segments, std::string_view verb,
                    Bindings* bindings) const {
  if (verb != verb_) return false;
  boost::container::small_vector<std::string_view, 8> stack;
  // Backing store of joined values (rare): a list allocates nothing until
  // used and never moves what the stack points into.
  std::forward_list<std::string> joined;
  boost::container::small_vector<std::pair<const std::string*, std::string_view>, 2> captures;
  const size_t n = segments.size();
  size_t pos = 0;
  for (const Op& op : ops_) {
    switch (op.code) {
      case OpCode::kNop:
        break;
      case OpCode::kPush:
        if (pos >= n) return false;
        stack.push_back(segments[pos++]);
        break;
      case OpCode::kLitPush:
        if (pos >= n || segments[pos] != pool_[op.operand]) return false;
        stack.push_back(segments[pos++]);
        break;
      case OpCode::kPushM: {
        if (n - pos < static_cast<size_t>(tail_len_) || pos > n) return false;
        size_t take = n - pos - tail_len_;
        joined.push_front(JoinSlash(segments.subspan(pos, take)));
        stack.push_back(joined.front());
        pos += take;
        break;
      }
      case OpCode::kConcatN: {
        size_t k = static_cast<size_t>(op.operand);
        joined.push_front(JoinSlash(std::span<const std::string_view>(stack.data() + stack.size() - k, k)));
        stack.resize(stack.size() - k);
        stack.push_back(joined.front());
        break;
      }
      case OpCode::kCapture:
        captures.emplace_back(&pool_[op.operand], stack.back());
        stack.pop_back();
        break;
    }
  }
  if (pos != n) return false;
  if (bindings)
    for (const auto& [name, value] : captures) (*bindings)[*name] = std::string(value);
  return true;
}

// ---------------------------------------------------------------------------
// Router

Router::Router() {
  outgoing_header_matcher = [](std::string_view key) {
    return std::pair<std::string, bool>("Grpc-Metadata-" + std::string(key), true);
  };
}

void Router::AddRoute(std::string method, Pattern pattern, RouteHandler handler) {
  for (auto& m : methods_) {
    if (m.method == method) {
      m.routes.push_back(Route{std::move(pattern), std::move(handler)});
      return;
    }
  }
  methods_.push_back(MethodRoutes{std::move(method), {}});
  methods_.back().routes.push_back(Route{std::move(pattern), std::move(handler)});
}

const Router::MethodRoutes* Router::Find(std::string_view method) const {
  for (const auto& m : methods_)
    if (m.method == method) return &m;
  return nullptr;
}

void Router::Serve(const ResponseWriterPtr& w, const RequestPtr& r) const {
  std::string_view path = r->path;
  if (path.empty() || path[0] != '/') return WritePlainError(w, *r, "Bad Request", 400);

  boost::container::small_vector<std::string_view, 8> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view verb;
  std::string_view& last = segments.back();
  if (size_t colon = last.rfind(':'); colon != std::string_view::npos) {
    if (colon == 0) return WritePlainError(w, *r, "Not Found", 404);
    verb = last.substr(colon + 1);
    last = last.substr(0, colon);
  }

  const std::span<const std::string_view> segs(segments.data(), segments.size());
  RequestPtr req = r;
  std::string_view method = r->method;
  std::string_view override_method = r->headers.Get("X-HTTP-Method-Override");
  if (!override_method.empty() && r->method == "POST" &&
      r->headers.Get("Content-Type") == "application/x-www-form-urlencoded") {
    auto copy = std::make_shared<Request>();
    copy->method = ToUpperAscii(override_method);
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
    if (r->body.size() > kMaxFormBytes) {
      s = InvalidArgumentError("http: POST too large");
    } else {
      s = ParseUrlEncoded(r->body, &copy->form);
      Status q = ParseUrlEncoded(r->raw_query, &copy->form);
      if (s.ok()) s = q;
    }
    if (!s.ok()) return WritePlainError(w, *r, s.message(), 400);
    req = std::move(copy);
    method = req->method;
  }

  if (const MethodRoutes* m = Find(method)) {
    for (const Route& route : m->routes) {
      Bindings bindings;
      if (route.pattern.Match(segs, verb, &bindings)) return route.handler(w, req, bindings);
    }
  }
  for (const auto& m : methods_) {
    if (m.method == method) continue;
    for (const Route& route : m.routes)
      if (route.pattern.Match(segs, verb, nullptr))
        return WritePlainError(w, *req, "Method Not Allowed", 405);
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
    size_t eq = piece.find('=');
    std::string key, value, bad;
    if (!UnescapeForm(piece.substr(0, eq), &key, &bad) ||
        (eq != std::string_view::npos && !UnescapeForm(piece.substr(eq + 1), &value, &bad))) {
      if (first.ok()) first = InvalidArgumentError("invalid URL escape \"" + bad + "\"");
      continue;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return first;
}

}  // namespace kova::gateway
