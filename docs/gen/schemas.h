// The API reference's message schemas, in two forms: replies as the
// marshaler writes them (declared names, 64-bit integers as decimal strings,
// enumerations by name) and inputs as the parser accepts them (declared and
// JSON names, 64-bit integers as strings or numbers, enumerations by name or
// number). Descriptions come from the schema files' comments.
#ifndef KOVA_DOCS_GEN_SCHEMAS_H_
#define KOVA_DOCS_GEN_SCHEMAS_H_

#include <map>
#include <string>

#include <google/protobuf/descriptor.h>

#include "docs/gen/comments.h"
#include "docs/gen/json_writer.h"

namespace kova::docs {

inline constexpr const char* kSchemaRef = "#/components/schemas/";
inline constexpr const char* kErrorBody = "ErrorReplyBody";
inline constexpr const char* kAny = "google.protobuf.Any";

Json Ref(const std::string& component);

// The component names of a message's two forms.
std::string ReplyName(const google::protobuf::Descriptor* d);
std::string InputName(const google::protobuf::Descriptor* d);

// Collects the message and enum types that the documented messages reach,
// each form separately, and writes their components.
class SchemaSet {
 public:
  explicit SchemaSet(const SchemaComments& comments) : comments_(comments) {}

  void AddReply(const google::protobuf::Descriptor* d);
  void AddInput(const google::protobuf::Descriptor* d);

  // The "schemas" member of the components.
  Json Components() const;

 private:
  void Add(const google::protobuf::Descriptor* d, std::map<std::string, const google::protobuf::Descriptor*>* form);
  void AddEnums(const google::protobuf::Descriptor* d);
  Json ReplyField(const google::protobuf::FieldDescriptor* f) const;
  Json InputField(const google::protobuf::FieldDescriptor* f) const;
  Json MessageSchema(const google::protobuf::Descriptor* d, bool input) const;
  Json EnumSchema(const google::protobuf::EnumDescriptor* e) const;

  const SchemaComments& comments_;
  std::map<std::string, const google::protobuf::Descriptor*> replies_, inputs_;
  std::map<std::string, const google::protobuf::EnumDescriptor*> enums_;
  bool any_ = false;
};

// A field's comment, with `extra` appended as a further sentence.
std::string Described(const std::string& comment, const std::string& extra);

}  // namespace kova::docs

#endif  // KOVA_DOCS_GEN_SCHEMAS_H_
