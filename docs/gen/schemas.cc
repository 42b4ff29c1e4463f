/*
 * Turns protobuf descriptors into JSON Schema components, in a reply form for what is written and
 * an input form for what is accepted. AddReply and AddInput come first: they walk the messages
 * reachable from a root and record descriptors by full name. Components then renders what was
 * recorded, with MessageSchema shaping each field through ReplyValue or InputValue. Schemas point
 * to one another by name through Ref, so recursive messages need no nesting. Descriptors are held
 * as pointers and must outlive the set.
 */
#include "docs/gen/schemas.h"

#include <vector>

namespace kova::docs {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

Json Type(const char* type) { return Json::Object({{"type", type}}); }

// One value as the marshaler writes it (an element, for repeated fields).
Json ReplyValue(const FieldDescriptor* f) {
  // 64-bit integers are strings because many JSON readers hold numbers as doubles, which lose
  // exactness above 2^53. 32-bit integers fit and stay numbers.
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return Json::Object({{"type", "string"}, {"format", "int64"}, {"pattern", "^-?[0-9]+$"}});
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return Json::Object({{"type", "string"}, {"format", "uint64"}, {"pattern", "^[0-9]+$"}});
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
      return Json::Object({{"type", "integer"}, {"format", "int32"}});
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return Json::Object({{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}});
    case FieldDescriptor::TYPE_BOOL: return Type("boolean");
    case FieldDescriptor::TYPE_STRING: return Type("string");
    case FieldDescriptor::TYPE_BYTES: return Json::Object({{"type", "string"}, {"contentEncoding", "base64"}});
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE: return Type("number");
    case FieldDescriptor::TYPE_ENUM: return Ref(f->enum_type()->full_name());
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP: return Ref(ReplyName(f->message_type()));
  }
  // An empty schema accepts any value; it is left for a type outside the cases above.
  return Json::Object();
}

// oneOf demands exactly one match, so the forms passed in must not overlap. The callers here pair
// forms of different JSON types, such as a string and an integer.
Json OneOf(std::initializer_list<Json> forms) { return Json::Object({{"oneOf", Json::Array(forms)}}); }

// One value as the parser reads it: what the marshaler writes, and more.
Json InputValue(const FieldDescriptor* f) {
  // Only types with extra accepted spellings, or with a separate input component, have a case
  // here. For an int64 field both "7" and 7 match, each by one form; a bool falls through to
  // ReplyValue.
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return OneOf({Json::Object({{"type", "string"}, {"format", "int64"}, {"pattern", "^-?[0-9]+$"}}),
                    Json::Object({{"type", "integer"}, {"format", "int64"}})});
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return OneOf({Json::Object({{"type", "string"}, {"format", "uint64"}, {"pattern", "^[0-9]+$"}}),
                    Json::Object({{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}})});
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_DOUBLE:
      // JSON numbers can't express these three values, so they are accepted as strings.
      return OneOf({Type("number"), Json::Object({{"enum", Json::Array({"NaN", "Infinity", "-Infinity"})}})});
    case FieldDescriptor::TYPE_ENUM:
      return OneOf({Ref(f->enum_type()->full_name()), Json::Object({{"type", "integer"}, {"format", "int32"}})});
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP: return Ref(InputName(f->message_type()));
    default: return ReplyValue(f);
  }
}

// A field's schema from its value schema: arrays for repeated fields,
// objects for maps (whose keys JSON writes as strings).
Json Shaped(const FieldDescriptor* f, Json (*value)(const FieldDescriptor*)) {
  // Maps must be tested before is_repeated, since protobuf also reports a map field as repeated,
  // and it would come out as an array of entries. A map from uint32 to a message becomes an object
  // whose names are described as "A uint32 value." and whose additionalProperties refer to the
  // message.
  if (f->is_map()) {
    Json s = Type("object");
    const FieldDescriptor* key = f->message_type()->map_key();
    if (key->cpp_type() != FieldDescriptor::CPPTYPE_STRING)
      s.Set("propertyNames", Json::Object({{"description", std::string("A ") + key->type_name() + " value."}}));
    s.Set("additionalProperties", value(f->message_type()->map_value()));
    return s;
  }
  Json v = value(f);
  if (!f->is_repeated()) return v;
  return Json::Object({{"type", "array"}, {"items", v}});
}

// The schema with `text` as its description (beside a $ref too, which 3.1
// allows).
Json WithDescription(Json schema, const std::string& text) {
  if (text.empty()) return schema;
  schema.Set("description", text);
  return schema;
}

}  // namespace

// Only builds the pointer; the component must be a key that Components emits, which is why names
// come from ReplyName and InputName on both sides.
Json Ref(const std::string& component) { return Json::Object({{"$ref", kSchemaRef + component}}); }

std::string ReplyName(const Descriptor* d) { return d->full_name() == kAny ? kAny : d->full_name(); }
// The suffix keeps the two forms of a message apart in the one object Components fills: x.Foo for
// replies, x.Foo.Input for requests. kAny has a single schema for both, so it takes no suffix.
std::string InputName(const Descriptor* d) { return d->full_name() == kAny ? kAny : d->full_name() + ".Input"; }

std::string Described(const std::string& comment, const std::string& extra) {
  if (comment.empty()) return extra;
  if (extra.empty()) return comment;
  return comment + " " + extra;
}

void SchemaSet::AddReply(const Descriptor* d) { Add(d, &replies_); }
void SchemaSet::AddInput(const Descriptor* d) { Add(d, &inputs_); }

// `d` and the messages its fields reach, into one of the two forms.
void SchemaSet::Add(const Descriptor* d, std::map<std::string, const Descriptor*>* form) {
  // kAny is not walked like other messages; the flag makes Components add the handwritten
  // AnySchema.
  if (d->full_name() == kAny) {
    any_ = true;
    return;
  }
  // Recording the message before visiting its fields ends the recursion for types that contain
  // themselves, and makes repeated roots harmless. Each form has its own map, so a message used
  // both ways is walked once for each.
  if (!form->emplace(d->full_name(), d).second) return;
  AddEnums(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // A map field's own message type is a generated key/value entry, so the walk goes to the value
    // type and the entry gets no component.
    const FieldDescriptor* v = f->is_map() ? f->message_type()->map_value() : f;
    if (v->type() == FieldDescriptor::TYPE_MESSAGE) Add(v->message_type(), form);
  }
}

void SchemaSet::AddEnums(const Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Enums have one schema for both forms, so a second sighting is simply ignored by emplace.
    if (f->type() == FieldDescriptor::TYPE_ENUM) enums_.emplace(f->enum_type()->full_name(), f->enum_type());
  }
}

Json SchemaSet::ReplyField(const FieldDescriptor* f) const {
  return WithDescription(Shaped(f, ReplyValue), comments_.Of(f).text);
}

// Covers a field with a single accepted name; MessageSchema describes the two-name case itself
// because each name needs its own note.
Json SchemaSet::InputField(const FieldDescriptor* f) const {
  return WithDescription(Shaped(f, InputValue), comments_.Of(f).text);
}

Json SchemaSet::MessageSchema(const Descriptor* d, bool input) const {
  Json props = Json::Object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!input) {
      props.Set(f->name(), ReplyField(f));
      continue;
    }
    // When both names are equal, as for "amount", one property is enough, and a second Set would
    // replace the first. A field owner_address gets both "owner_address" and "ownerAddress" in the
    // input form, while the reply form lists only the former.
    if (f->json_name() == f->name()) {
      props.Set(f->name(), InputField(f));
      continue;
    }
    const std::string note = comments_.Of(f).text;
    props.Set(f->name(),
              WithDescription(Shaped(f, InputValue), Described(note, "Also accepted as \"" + f->json_name() + "\".")));
    props.Set(f->json_name(), WithDescription(Shaped(f, InputValue),
                                              Described(note, "The JSON name of \"" + f->name() +
                                                                  "\"; when both are sent, this one counts.")));
  }
  std::string text = comments_.Of(d).text;
  std::string origin = d->full_name() + " (" + d->file()->name() + ")" + (input ? ", as a request" : "") + ".";
  if (d->field_count() == 0) origin += " Has no fields: {}.";
  if (input && d->field_count() > 0) {
    origin += " Members it does not name are ignored; a member set to null keeps the field's default.";
  }
  Json s = Json::Object({{"type", "object"}, {"description", Described(text, origin)}});
  // A message without fields gets no "properties" member at all; its description says so instead.
  if (!props.empty()) s.Set("properties", props);
  return s;
}

Json SchemaSet::EnumSchema(const EnumDescriptor* e) const {
  Json names = Json::Array();
  for (int i = 0; i < e->value_count(); ++i) names.Push(e->value(i)->name());
  return Json::Object({
      {"type", "string"},
      {"description",
       Described(comments_.Of(e).text,
                 e->full_name() + ", written by name. A value left at " + e->value(0)->name() +
                     " is omitted from replies, and a number that no enumerator declares is written as a bare "
                     "integer; requests may give the number instead of the name.")},
      {"enum", names},
  });
}

namespace {

Json AnySchema() {
  return Json::Object({
      {"type", "object"},
      {"description",
       "A packed message: \"@type\" is its type URL (for a contract, "
       "type.googleapis.com/protocol.TransferContract and the like), the other members are the "
       "packed message's own fields."},
      {"properties", Json::Object({{"@type", Json::Object({{"type", "string"},
                                                            {"description", "The packed message's type URL."}})}})},
      {"required", Json::Array({"@type"})},
      {"additionalProperties", true},
  });
}

Json ErrorBodySchema() {
  return Json::Object({
      {"type", "object"},
      {"description",
       "The body of every JSON error reply. Members at their default (empty message, no "
       "details) are left out, e.g. {\"code\":2}."},
      {"properties",
       Json::Object({
           {"error", Json::Object({{"type", "string"}, {"description", "The status message."}})},
           {"code", Json::Object({{"type", "integer"},
                                  {"format", "int32"},
                                  {"description", "The numeric gRPC status code (3 InvalidArgument, 5 "
                                                  "NotFound, 14 Unavailable, ...)."}})},
           {"details", Json::Object({{"type", "array"},
                                     {"items", Ref(kAny)},
                                     {"description", "The status details whose types the gateway knows, packed "
                                                     "again; the others are left out."}})},
       })},
  });
}

}  // namespace

Json SchemaSet::Components() const {
  Json schemas = Json::Object();
  for (const auto& [name, d] : replies_) schemas.Set(ReplyName(d), MessageSchema(d, false));
  for (const auto& [name, d] : inputs_) schemas.Set(InputName(d), MessageSchema(d, true));
  for (const auto& [name, e] : enums_) schemas.Set(name, EnumSchema(e));
  if (any_) schemas.Set(kAny, AnySchema());
  schemas.Set(kErrorBody, ErrorBodySchema());
  return schemas;
}

}  // namespace kova::docs
