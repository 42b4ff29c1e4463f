// Call context: what a route's backend call carries besides its message.
// The deadline comes from the request's Grpc-Timeout header, the call
// metadata from selected request headers, the host and the client address.
//
// Pure functions of the request; callable from any loop.
#ifndef KOVA_GATEWAY_CALL_CONTEXT_H_
#define KOVA_GATEWAY_CALL_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/metadata.h"
#include "base/status.h"
#include "gateway/http.h"

namespace kova::gateway {

struct CallContext {
  // When the call must be over; none without a Grpc-Timeout header.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Outgoing call metadata, keys lower case; empty when no pair was added.
  Metadata metadata;
};

// Reads a Grpc-Timeout value: a signed base-10 integer followed by one unit
// letter of H, M, S, m, u, n. Returns the duration in nanoseconds, or
// InvalidArgument for a text shorter than two characters, an unknown unit
// or a number that does not parse as a signed 64-bit integer. A product
// past the 64-bit range saturates (a huge timeout stays huge; it never wraps
// into a deadline already past).
StatusOr<int64_t> DecodeTimeout(std::string_view text);

// Which request headers become call metadata: the permanent HTTP headers
// under "tavren-" plus the canonical name, "Grpc-Metadata-" headers under the
// rest of their name; everything else is refused (second = false).
std::pair<std::string, bool> MatchIncomingHeader(std::string_view name);

// Builds the call context of `r` at time `now`. The only error is
// InvalidArgument "invalid grpc-timeout: <value>" for a bad Grpc-Timeout.
// Metadata that HTTP/2 cannot carry (an empty key, a key with characters
// outside a-z 0-9 "-" "_" ".", a value with control characters) is left out
// with an INFO line in the RPC log.
StatusOr<CallContext> AnnotateCall(const Request& r,
                                   std::chrono::steady_clock::time_point now);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_CALL_CONTEXT_H_
