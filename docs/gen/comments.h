// The comments of the schema files, read from their source: the API
// reference's descriptions and examples are written there once, beside the
// messages, fields and methods they describe. The compiled-in descriptors
// carry no comments, so the files are parsed again here, at build time.
#ifndef KOVA_DOCS_GEN_COMMENTS_H_
#define KOVA_DOCS_GEN_COMMENTS_H_

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor.h>

namespace kova::docs {

// A leading comment: its text (lines of a paragraph joined by spaces,
// paragraphs by a blank line) and the worked examples among its lines
// ("Example request: <json>", "Example reply: <json>"), taken out of the text.
struct Comment {
  std::string text;
  std::string example_request;
  std::string example_reply;
};

class SchemaComments {
 public:
  SchemaComments();
  ~SchemaComments();

  // Parses `files` (names relative to the roots) and what they import,
  // looking the names up in `roots` in order. False with `*err` set when a
  // file does not parse.
  bool Load(const std::vector<std::string>& roots, const std::vector<std::string>& files, std::string* err);

  // The comment on the element of the same full name in the parsed files;
  // empty when it has none. Elements come from any pool (the compiled-in one).
  Comment Of(const google::protobuf::Descriptor* d) const;
  Comment Of(const google::protobuf::FieldDescriptor* f) const;
  Comment Of(const google::protobuf::EnumDescriptor* e) const;
  Comment Of(const google::protobuf::ServiceDescriptor* s) const;
  Comment Of(const google::protobuf::MethodDescriptor* m) const;
  // The comment before `file`'s syntax statement: the file's own.
  Comment OfFile(const std::string& file) const;

 private:
  class Errors;
  google::protobuf::compiler::DiskSourceTree tree_;
  std::unique_ptr<Errors> errors_;
  std::unique_ptr<google::protobuf::compiler::Importer> importer_;
};

}  // namespace kova::docs

#endif  // KOVA_DOCS_GEN_COMMENTS_H_
