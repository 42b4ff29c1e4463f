/*
 * Turns a backend's result into the HTTP response: it picks marshalers from the request headers,
 * renders the body and sends the backend's metadata as headers and trailers. ForwardReply renders
 * the whole body before writing any of it, so a failed rendering can still become an error reply
 * through WriteErrorReply. AttachServerMetadata has to run before either one, or the reply goes
 * out without metadata. Both set headers first, then write the body, add trailers and finish the
 * writer, so a request gets one call to one of them.
 */
#include "gateway/reply.h"

#include <memory>

#include "base/text.h"
#include "gateway/body_pool.h"
#include "log/rpc_log.h"

namespace kova::gateway {
namespace {

// Checked ahead of the log calls so that their arguments are not built when INFO is off.
bool InfoOn() { return rpclog::enabled(rpclog::Severity::kInfo); }

// Not yet canonical: Headers canonicalizes the names it is given.
std::string OutgoingName(const Router& router, const std::string& key) {
  // A key the matcher declines is not dropped but takes the prefix: "x-id" becomes
  // "Grpc-Metadata-x-id".
  if (router.outgoing_header_matcher) {
    auto [name, ok] = router.outgoing_header_matcher(key);
    if (ok) return std::move(name);
  }
  return "Grpc-Metadata-" + key;
}

// A value an HTTP/1.1 header line cannot carry (CR, LF, other controls) is
// dropped, never written, so a backend cannot split the response.
void AddHeaderMetadata(const Router& router, const Metadata& md, Headers* h) {
  for (const auto& [key, value] : md.entries()) {
    if (!IsMetadataValue(value, Tab::kAllowed)) continue;
    h->AddName(OutgoingName(router, key), value);
  }
}

// Rebuilds the names AddHeaderMetadata used, so it needs the same router and metadata. Values are
// not looked at: a name whose value was skipped is deleted too.
void RemoveHeaderMetadata(const Router& router, const Metadata& md, Headers* h) {
  for (const auto& [key, value] : md.entries()) h->Del(OutgoingName(router, key));
}

std::string TrailerName(const std::string& key) {
  std::string name = "Grpc-Trailer-" + key;
  // Canonicalized here because AnnounceTrailers sends this name as a header value, and Headers
  // canonicalizes names only.
  CanonicalizeHeaderKey(name);
  return name;
}

// Must run before the body is written: the Trailer header tells the client which fields will
// follow the body.
void AnnounceTrailers(const Metadata& md, Headers* h) {
  for (const std::string& key : md.Keys()) h->Add("Trailer", TrailerName(key));
}

void AddTrailers(const Metadata& md, ResponseWriter* w) {
  for (const auto& [key, value] : md.entries()) {
    if (!IsMetadataValue(value, Tab::kAllowed)) continue;
    w->AddTrailer(TrailerName(key), value);
  }
}

const ServerMetadata& MetadataOrEmpty(const HandlerContext& ctx) {
  // Static, so the returned reference stays valid after the call.
  static const ServerMetadata kEmpty;
  const ServerMetadata* md = ReadServerMetadata(ctx);
  if (md == nullptr) {
    if (InfoOn()) rpclog::Info("Failed to extract ServerMetadata from context");
    return kEmpty;
  }
  return *md;
}

}  // namespace

// Replaces any metadata attached earlier to this context.
void AttachServerMetadata(HandlerContext* ctx, Metadata header, Metadata trailer) {
  ctx->server_metadata = ServerMetadata{std::move(header), std::move(trailer)};
}

// Null when nothing was attached. The pointer refers into `ctx` and is good only while that
// metadata stays in place.
const ServerMetadata* ReadServerMetadata(const HandlerContext& ctx) {
  return ctx.server_metadata ? &*ctx.server_metadata : nullptr;
}

// Returns {request marshaler, reply marshaler}, both still owned by the router's registry. The
// first header value found there wins.
std::pair<const Marshaler*, const Marshaler*> ChooseMarshalers(const Router& router, const Request& r) {
  const Marshaler* in = nullptr;
  const Marshaler* out = nullptr;
  const auto& reg = router.marshaler_registry;
  for (std::string_view v : r.headers.Values("Accept")) {
    if (auto it = reg.find(v); it != reg.end()) {
      out = it->second.get();
      break;
    }
  }
  for (std::string_view v : r.headers.Values("Content-Type")) {
    if (auto it = reg.find(v); it != reg.end()) {
      in = it->second.get();
      break;
    }
  }
  // The registry must hold "*", the fallback for requests with no registered Content-Type. Without
  // a match for Accept, the reply uses the request's marshaler.
  if (in == nullptr) in = reg.at("*").get();
  if (out == nullptr) out = in;
  return {in, out};
}

int HttpStatusForCode(Code code) {
  switch (code) {
    case Code::kOk: return 200;
    case Code::kCanceled: return 408;
    case Code::kUnknown: return 500;
    case Code::kInvalidArgument: return 400;
    case Code::kDeadlineExceeded: return 504;
    case Code::kNotFound: return 404;
    case Code::kAlreadyExists: return 409;
    case Code::kPermissionDenied: return 403;
    case Code::kResourceExhausted: return 429;
    case Code::kFailedPrecondition: return 400;
    case Code::kAborted: return 409;
    case Code::kOutOfRange: return 400;
    case Code::kUnimplemented: return 501;
    case Code::kInternal: return 500;
    case Code::kUnavailable: return 503;
    case Code::kDataLoss: return 500;
    case Code::kUnauthenticated: return 401;
  }
  // Reached only by a value that is none of the enumerators above.
  if (InfoOn()) rpclog::Info("Unknown gRPC error code: %s", CodeName(code).c_str());
  return 500;
}

void ForwardReply(const HandlerContext& ctx, const Router& router, const Marshaler& m,
                  const ResponseWriterPtr& w, const Request& r,
                  const google::protobuf::Descriptor* type, std::string_view wire) {
  const ServerMetadata& md = MetadataOrEmpty(ctx);
  Headers& h = w->header();
  AddHeaderMetadata(router, md.header, &h);
  AnnounceTrailers(md.trailer, &h);
  h.Set("Content-Type", std::string(m.ContentType()));

  // The pooled buffer has two ways out: ReturnBody when rendering fails, or WriteOwned, which
  // hands it to the writer.
  std::string text = TakeBody();
  json::RenderStatus rendered = m.RenderInto(type, wire, &text);
  if (!rendered.ok()) {
    ReturnBody(std::move(text));
    // The error reply adds the header metadata itself: take ours back so each
    // line is written once.
    RemoveHeaderMetadata(router, md.header, &h);
    if (rendered.kind() == json::RenderStatus::kUndecodable) {
      // The backend's reply is not a message of the method's reply type.
      WriteErrorReply(ctx, router, m, w, r,
                      InternalError("grpc: failed to unmarshal the received message " + rendered.message()));
      return;
    }
    if (InfoOn()) rpclog::Info("Marshal error: %s", rendered.message().c_str());
    WriteErrorReply(ctx, router, m, w, r, UnknownError(rendered.message()));
    return;
  }
  // A departed client is only logged; the reply is still written and finished.
  if (w->client_gone() && InfoOn()) rpclog::Info("Failed to write response: %s", "client gone");
  w->WriteOwned(std::move(text));
  AddTrailers(md.trailer, w.get());
  w->Finish();
}

void WriteErrorReply(const HandlerContext& ctx, const Router& router, const Marshaler& m,
                     const ResponseWriterPtr& w, const Request& r, const Status& status) {
  Headers& h = w->header();
  // Drops announcements ForwardReply may have made. They are made again below once the error body
  // has rendered, and the fallback reply sends no trailers.
  h.Del("Trailer");
  h.Set("Content-Type", std::string(m.ContentType()));

  auto text = m.RenderErrorBody(status.message(), status.code_number(), status.details());
  if (!text.ok()) {
    if (InfoOn()) {
      std::string form = "error:" + QuoteText(status.message()) + " code:" + std::to_string(status.code_number());
      rpclog::Info("Failed to marshal error message %s: %s", QuoteText(form).c_str(), text.status().message().c_str());
    }
    // The fallback is a 500 whatever code `status` carries, and it goes out without backend
    // metadata.
    w->WriteHeader(500);
    w->Write(kFallbackErrorBody);
    w->Finish();
    return;
  }

  const ServerMetadata& md = MetadataOrEmpty(ctx);
  AddHeaderMetadata(router, md.header, &h);
  AnnounceTrailers(md.trailer, &h);
  w->WriteHeader(HttpStatusForCode(status.code()));
  if (w->client_gone() && InfoOn()) rpclog::Info("Failed to write response: %s", "client gone");
  w->Write(*text);
  AddTrailers(md.trailer, w.get());
  w->Finish();
}

}  // namespace kova::gateway
