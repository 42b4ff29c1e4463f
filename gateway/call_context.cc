#include "gateway/call_context.h"

#include <array>
#include <limits>

#include "base/host_port.h"
#include "base/strings.h"
#include "base/text.h"
#include "log/rpc_log.h"

namespace kova::gateway {
namespace {

// The permanent header names in canonical form; each reaches the backend
// under "tavren-" and its name.
constexpr std::array<std::string_view, 24> kPermanentHeaders = {
    "Accept",   "Accept-Charset",      "Accept-Language", "Accept-Ranges",
    "Authorization", "Cache-Control",  "Content-Type",    "Cookie",
    "Date",     "Expect",              "From",            "Host",
    "If-Match", "If-Modified-Since",   "If-None-Match",   "If-Schedule-Tag-Match",
    "If-Unmodified-Since", "Max-Forwards", "Origin",      "Pragma",
    "Referer",  "User-Agent",          "Via",             "Warning",
};

constexpr std::string_view kMetadataPrefix = "Grpc-Metadata-";

// MatchIncomingHeader for a name already in the form CanonicalHeaderKey
// gives, as a header list keeps its names.
std::pair<std::string, bool> MatchCanonicalHeader(std::string_view canonical) {
  // The comparison is exact, so a name in another case matches nothing; MatchIncomingHeader
  // canonicalizes first for that reason.
  for (std::string_view p : kPermanentHeaders) {
    if (canonical != p) continue;
    std::string key = "tavren-";
    key += canonical;
    return {std::move(key), true};
  }
  // "Grpc-Metadata-Foo" yields "Foo". A name that is just the prefix yields an empty key and still
  // counts as a match, so callers must test the flag, not the key.
  if (canonical.size() >= kMetadataPrefix.size() && canonical.substr(0, kMetadataPrefix.size()) == kMetadataPrefix)
    return {std::string(canonical.substr(kMetadataPrefix.size())), true};
  return {std::string(), false};
}

}  // namespace

StatusOr<int64_t> DecodeTimeout(std::string_view text) {
  const Status bad = InvalidArgumentError("bad timeout");
  if (text.size() < 2) return bad;
  int64_t unit;
  switch (text.back()) {
    case 'H': unit = 3600'000'000'000LL; break;
    case 'M': unit = 60'000'000'000LL; break;
    case 'S': unit = 1'000'000'000LL; break;
    case 'm': unit = 1'000'000LL; break;
    case 'u': unit = 1'000LL; break;
    case 'n': unit = 1LL; break;
    default: return bad;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return bad;
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad;
    int d = c - '0';
    // Division truncates toward zero, which makes this bound exact. With acc at
    // -922337203685477580, a digit 8 passes and lands on kMin, while a 9 is refused before the
    // multiplication could overflow.
    if (acc < (kMin + d) / 10) return bad;  // does not fit 64 bits
    acc = acc * 10 - d;
  }
  // Only a minus sign can reach kMin; refusing it here also keeps the negation below from
  // overflowing.
  if (!negative && acc == kMin) return bad;
  int64_t n = negative ? acc : -acc;
  int64_t product;
  // Too large a product is clamped, not refused: 2562047H still fits in 64 bits of nanoseconds,
  // 2562048H becomes the maximum. The unit is positive, so n alone gives the sign.
  if (__builtin_mul_overflow(n, unit, &product))
    product = n < 0 ? kMin : std::numeric_limits<int64_t>::max();
  return product;
}

std::pair<std::string, bool> MatchIncomingHeader(std::string_view name) {
  return MatchCanonicalHeader(CanonicalHeaderKey(name));
}

StatusOr<CallContext> AnnotateCall(const Request& r, std::chrono::steady_clock::time_point now) {
  CallContext ctx;

  int64_t timeout = 0;
  if (std::string_view v = r.headers.Get("Grpc-Timeout"); !v.empty()) {
    auto d = DecodeTimeout(v);
    if (!d.ok()) return InvalidArgumentError("invalid grpc-timeout: " + std::string(v));
    timeout = *d;
  }

  // Split ahead of the headers, so that its log line keeps its place before
  // any line about dropped metadata.
  std::string ip, port;
  bool have_ip = false;
  if (!r.remote_addr.empty()) {
    have_ip = SplitHostPort(r.remote_addr, &ip, &port);
    if (!have_ip && rpclog::enabled(rpclog::Severity::kInfo))
      rpclog::Info("invalid remote addr: %s", r.remote_addr.c_str());
  }

  // Each entry is checked and goes into the metadata as it is found, without
  // a list of pairs gathered first.
  ctx.metadata.reserve(r.headers.lines().size() + 2);
  const auto add = [&ctx](std::string key, std::string value) {
    AsciiLowerInPlace(key);
    if (!IsMetadataKey(key) || !IsMetadataValue(value)) {
      if (rpclog::enabled(rpclog::Severity::kInfo))
        rpclog::Info("dropped call metadata %s: not valid in HTTP/2", QuoteText(key).c_str());
      return;
    }
    ctx.metadata.Add(std::move(key), std::move(value));
  };
  for (const auto& [name, value] : r.headers.lines()) {
    if (EqualFold(name, "authorization")) add("authorization", value);
    if (auto [key, ok] = MatchCanonicalHeader(name); ok) add(std::move(key), value);
  }

  if (std::string_view fh = r.headers.Get("X-Forwarded-Host"); !fh.empty()) {
    add("x-forwarded-host", std::string(fh));
  } else if (!r.host.empty()) {
    add("x-forwarded-host", r.host);
  }

  if (have_ip) {
    if (std::string_view ff = r.headers.Get("X-Forwarded-For"); ff.empty()) {
      add("x-forwarded-for", std::move(ip));
    } else {
      add("x-forwarded-for", std::string(ff) + ", " + ip);
    }
  }

  if (timeout != 0) {
    using std::chrono::steady_clock;
    using Ticks = steady_clock::duration;
    // Saturate at the clock's ends; "min() - now" itself would overflow.
    Ticks::rep left = std::chrono::duration_cast<Ticks>(std::chrono::nanoseconds(timeout)).count();
    Ticks::rep at;
    if (__builtin_add_overflow(now.time_since_epoch().count(), left, &at)) {
      ctx.deadline = timeout > 0 ? steady_clock::time_point::max() : steady_clock::time_point::min();
    } else {
      ctx.deadline = steady_clock::time_point(Ticks(at));
    }
  }

  return ctx;
}

}  // namespace kova::gateway
