/*
 * Parses wire bytes into a message, then walks the result depth first to enforce the schema's
 * stricter rules. DecodeMessage leaves the parsing to protobuf, which sets mismatched fields aside
 * as unknown ones, and DropUndeclaredFields judges those leftovers at each level, calling itself
 * for nested messages.
 */
#include "registry/decode.h"

#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

namespace kova::registry {

namespace pb = google::protobuf;

bool DecodeMessage(std::string_view wire, pb::Message* message) {
  message->Clear();
  if (!message->ParseFromArray(wire.data(), static_cast<int>(wire.size()))) return false;
  return DropUndeclaredFields(message);
}

bool DropUndeclaredFields(pb::Message* message) {
  const pb::Reflection* reflection = message->GetReflection();
  const pb::Descriptor* descriptor = message->GetDescriptor();
  const pb::UnknownFieldSet& unknown = reflection->GetUnknownFields(*message);
  // This check has to come before the Clear() below, which would erase the only trace of a
  // mismatch.
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (descriptor->FindFieldByNumber(unknown.field(i).number()) != nullptr) return false;
  }
  if (!unknown.empty()) reflection->MutableUnknownFields(message)->Clear();

  // ListFields returns only fields that are set, so MutableMessage below never creates an absent
  // submessage.
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(*message, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    // Map entries drop their own unknown fields while parsing; only message
    // values need a look, through the entries' repeated view.
    if (f->is_map() &&
        f->message_type()->map_value()->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    if (f->is_repeated()) {
      const int n = reflection->FieldSize(*message, f);
      for (int j = 0; j < n; ++j) {
        if (!DropUndeclaredFields(reflection->MutableRepeatedMessage(message, f, j))) return false;
      }
    } else if (!DropUndeclaredFields(reflection->MutableMessage(message, f))) {
      return false;
    }
  }
  return true;
}

}  // namespace kova::registry
