// Replies: a backend call's outcome turned into the HTTP response. A reply
// message becomes a 200 whose body is its JSON form; an error becomes the
// JSON error body under the HTTP status of its code. Server metadata travels
// as "Grpc-Metadata-" headers and "Grpc-Trailer-" trailers (announced in
// "Trailer" before the status line).
//
// Every writer here runs on the request's loop and finishes the reply.
// Nothing is returned: what goes wrong while writing is logged to the RPC log
// at INFO and the request ends.
#ifndef KOVA_GATEWAY_REPLY_H_
#define KOVA_GATEWAY_REPLY_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/descriptor.h>

#include "base/metadata.h"
#include "base/status.h"
#include "json/json.h"
#include "gateway/http.h"
#include "gateway/router.h"

namespace kova::gateway {

// The header and trailer metadata a backend call returned.
struct ServerMetadata {
  Metadata header;
  Metadata trailer;
};

// What a route handler keeps about its request while it runs.
struct HandlerContext {
  std::optional<ServerMetadata> server_metadata;
};

void AttachServerMetadata(HandlerContext* ctx, Metadata header, Metadata trailer);
// The stored metadata, or nullptr when none was attached.
const ServerMetadata* ReadServerMetadata(const HandlerContext& ctx);

// (inbound, outbound): looked up by each Accept / Content-Type value as a
// whole; without a hit, inbound is the "*" entry and outbound the inbound.
// REQUIRES: the registry holds "*".
std::pair<const Marshaler*, const Marshaler*> ChooseMarshalers(const Router& router, const Request& r);

// The HTTP status of a gRPC status code; 500 for a number outside 0..16
// (after the INFO line "Unknown gRPC error code: Code(N)").
int HttpStatusForCode(Code code);

// Writes a successful reply: metadata headers, trailer announcement,
// Content-Type, the rendered `wire` reply of `type`, trailers. A reply that
// cannot be rendered becomes an Unknown error reply with the rendering text.
void ForwardReply(const HandlerContext& ctx, const Router& router, const Marshaler& m,
                  const ResponseWriterPtr& w, const Request& r,
                  const google::protobuf::Descriptor* type, std::string_view wire);

// Writes the error reply of `status` (its details re-packed under the
// standard type URL prefix when the registry knows their types).
void WriteErrorReply(const HandlerContext& ctx, const Router& router, const Marshaler& m,
                     const ResponseWriterPtr& w, const Request& r, const Status& status);

// The exact body written when the error body itself cannot be rendered.
inline constexpr std::string_view kFallbackErrorBody = "{\"error\": \"failed to marshal error message\"}";

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_REPLY_H_
