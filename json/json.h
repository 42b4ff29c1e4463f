// The JSON mapping of kova_http: the one JSON form of every message that
// crosses the gateway, written from and read into the binary wire form.
//
// Rendering writes each field under its declared name in declaration order,
// leaves out fields at their default value, quotes 64-bit integers, writes
// bytes as padded standard base64 and enumerations by name (an undeclared
// number as a bare number), resolves google.protobuf.Any through the message
// registry, and emits no white space. A singular bytes field that the wire
// carried with zero length is written as "".
//
// Parsing accepts both the declared and the JSON name of each field (the
// JSON-name member wins when both are there), ignores unknown members,
// reads the first JSON value of the text and never looks past it. Its error
// texts are part of the gateway's contract with clients.
//
// Nesting deeper than 10,000 levels is refused both ways.
//
// Errors are statuses whose code tells the kind:
//   - kDataLoss: the wire form given to Render does not decode (a backend
//     decoding failure; IsWireDecodeError);
//   - kUnknown: the reply decodes but cannot be rendered ("unknown message
//     type \"x\"", "nil Value", or an Any value that does not decode);
//   - kInvalidArgument: a request body that does not parse.
//
// Everything here is stateless apart from the type tables built once from the
// registry (json/schema.h); every function may be called from any thread.
// Descriptors must outlive the call.
#ifndef KOVA_JSON_JSON_H_
#define KOVA_JSON_JSON_H_

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/status.h"

namespace kova::json {

// Builds the type tables of every registered type. The first rendering or
// parse does it otherwise; start-up calls this so that no request pays for it.
void Init();

// ---- Rendering ----

// Renders `wire`, the wire form of a message of type `descriptor`, as JSON.
// On success appends the text to `*out`; on failure leaves `*out` unchanged.
Status RenderTo(const google::protobuf::Descriptor* descriptor, std::string_view wire, std::string* out);
StatusOr<std::string> Render(const google::protobuf::Descriptor* descriptor, std::string_view wire);
// Convenience: renders `message` through its wire form.
StatusOr<std::string> Render(const google::protobuf::Message& message);

inline bool IsWireDecodeError(const Status& s) { return s.code() == Code::kDataLoss; }

// Renders the error reply body {"error":..,"code":N,"details":[..]}: members
// at their default left out, `code` a bare number. Each detail whose type URL
// has a "/" and names a registered type and whose value decodes is packed
// again under "type.googleapis.com/" and written as an Any; the others are
// left out (the decode errors of those that did not decode are appended to
// `*dropped` when it is given). Fails when a kept detail cannot be rendered.
StatusOr<std::string> RenderErrorBody(std::string_view message, int32_t code,
                                      const std::vector<StatusDetail>& details,
                                      std::vector<std::string>* dropped = nullptr);

// ---- Parsing ----

// Parses the first JSON value of `text` as a message of type `descriptor` and
// appends its wire form to `*wire`. On failure returns kInvalidArgument with
// the client-facing text and leaves `*wire` unspecified.
Status ParseTo(std::string_view text, const google::protobuf::Descriptor* descriptor, std::string* wire);
StatusOr<std::string> Parse(std::string_view text, const google::protobuf::Descriptor* descriptor);
// Convenience: parses into `*message` (cleared first) through the wire form.
Status Parse(std::string_view text, google::protobuf::Message* message);

// ---- The marshaler ----

// The JSON mapping as the gateway uses it: one instance for every route and
// both directions. Holds no state; share it freely.
class Marshaler {
 public:
  std::string_view ContentType() const { return "application/json"; }

  StatusOr<std::string> Render(const google::protobuf::Descriptor* d, std::string_view wire) const {
    return json::Render(d, wire);
  }
  Status RenderTo(const google::protobuf::Descriptor* d, std::string_view wire, std::string* out) const {
    return json::RenderTo(d, wire, out);
  }
  StatusOr<std::string> Render(const google::protobuf::Message& m) const { return json::Render(m); }
  StatusOr<std::string> Parse(std::string_view text, const google::protobuf::Descriptor* d) const {
    return json::Parse(text, d);
  }
  Status Parse(std::string_view text, google::protobuf::Message* m) const { return json::Parse(text, m); }
  StatusOr<std::string> RenderErrorBody(std::string_view message, int32_t code,
                                        const std::vector<StatusDetail>& details,
                                        std::vector<std::string>* dropped = nullptr) const {
    return json::RenderErrorBody(message, code, details, dropped);
  }
};

}  // namespace kova::json

#endif  // KOVA_JSON_JSON_H_
