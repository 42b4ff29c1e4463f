// Decoding schema messages from the binary wire form under the schema's rules,
// which are stricter than protobuf's C++ parser in two ways:
//   - a field whose number the message does not declare is dropped, not kept
//     as an unknown field (so it is never re-encoded);
//   - a declared field that arrives with another wire type fails the decode
//     (the C++ parser would keep it as an unknown field).
// Stateless; callable from any thread on messages the caller owns.
#ifndef KOVA_REGISTRY_DECODE_H_
#define KOVA_REGISTRY_DECODE_H_

#include <string_view>

#include <google/protobuf/message.h>

namespace kova::registry {

// Clears `message` and fills it from `wire`. On success returns true and
// `message` holds no unknown fields at any depth. On failure (malformed input,
// or a declared field with the wrong wire type) returns false and leaves
// `message` in an unspecified but valid state.
bool DecodeMessage(std::string_view wire, google::protobuf::Message* message);

// Drops the unknown fields of `message` and of every message below it.
// Returns false if one of them carries the number of a declared field, which
// only a wire-type mismatch produces.
bool DropUndeclaredFields(google::protobuf::Message* message);

}  // namespace kova::registry

#endif  // KOVA_REGISTRY_DECODE_H_
