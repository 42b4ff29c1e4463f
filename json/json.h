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
// A rendering fails in one of two kinds, told by RenderStatus (never by a
// status code): the wire form does not decode as its type, or it decodes but
// cannot be rendered. A parse fails with kInvalidArgument.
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

// The outcome of a rendering.
class RenderStatus {
 public:
  enum Kind : uint8_t {
    kOk,
    // The wire form does not decode as its type: for a reply, the backend
    // sent something other than a message of the method's reply type.
    kUndecodable,
    // It decodes, but has no JSON form ("unknown message type \"x\"", "nil
    // Value", or an Any value that does not decode).
    kUnrenderable,
  };
  RenderStatus() = default;
  RenderStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  bool ok() const { return kind_ == kOk; }
  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // For callers that keep only the text: Unknown with the message.
  Status ToStatus() const { return ok() ? Status() : UnknownError(message_); }

 private:
  Kind kind_ = kOk;
  std::string message_;
};

// Renders `wire`, the wire form of a message of type `descriptor`, as JSON.
// On success appends the text to `*out`; on failure leaves `*out` unchanged.
RenderStatus RenderTo(const google::protobuf::Descriptor* descriptor, std::string_view wire, std::string* out);
// Renders into `*room`, overwriting whatever its bytes hold: its size is
// used as room without being cleared first, and on success it holds exactly
// the text (on failure, something unspecified). A string kept from an
// earlier rendering of a similar reply makes the next one cost no clearing.
RenderStatus RenderInto(const google::protobuf::Descriptor* descriptor, std::string_view wire, std::string* room);
// Convenience: the failures of both kinds as Unknown (RenderStatus::ToStatus).
StatusOr<std::string> Render(const google::protobuf::Descriptor* descriptor, std::string_view wire);
// Convenience: renders `message` through its wire form.
StatusOr<std::string> Render(const google::protobuf::Message& message);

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
  RenderStatus RenderTo(const google::protobuf::Descriptor* d, std::string_view wire, std::string* out) const {
    return json::RenderTo(d, wire, out);
  }
  RenderStatus RenderInto(const google::protobuf::Descriptor* d, std::string_view wire, std::string* room) const {
    return json::RenderInto(d, wire, room);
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
