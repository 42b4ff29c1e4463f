/*
 * Turns the comments in parsed schema sources into text and worked examples. Load builds an
 * importer over the root directories and parses the files into its pool; each lookup then finds an
 * element there by full name and passes its leading comment through Parse. Load must come before
 * any lookup, since importer_ is null until then.
 */
#include "docs/gen/comments.h"

#include <google/protobuf/descriptor.pb.h>

namespace kova::docs {
namespace {

using google::protobuf::SourceLocation;

// The lines of a raw comment ("// a\n// b" arrives as " a\n b\n").
Comment Parse(const std::string& raw) {
  Comment c;
  std::string paragraph;
  // Ends the current paragraph. Doing nothing when it is empty keeps leading or repeated blank
  // lines from adding extra separators.
  auto flush = [&] {
    if (paragraph.empty()) return;
    if (!c.text.empty()) c.text += "\n\n";
    c.text += paragraph;
    paragraph.clear();
  };
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\n', pos);
    if (end == std::string::npos) end = raw.size();
    std::string line = raw.substr(pos, end - pos);
    pos = end + 1;
    size_t b = line.find_first_not_of(' ');
    line = b == std::string::npos ? "" : line.substr(b);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // An example must fit on one line, and a later one replaces an earlier one. Clearing the line
    // makes it count as blank below, so it also ends the paragraph: " A\n Example reply: {}\n B\n"
    // gives the text "A\n\nB" and the reply "{}".
    for (auto [prefix, out] : {std::pair<const char*, std::string*>{"Example request: ", &c.example_request},
                               {"Example reply: ", &c.example_reply}}) {
      if (line.rfind(prefix, 0) == 0) {
        *out = line.substr(std::string(prefix).size());
        line.clear();
        break;
      }
    }
    if (line.empty()) {
      flush();
    } else {
      paragraph += (paragraph.empty() ? "" : " ") + line;
    }
  }
  flush();
  return c;
}

template <typename D>
Comment CommentOf(const D* d) {
  SourceLocation loc;
  // A null descriptor means the pool has no element of that name.
  if (d == nullptr || !d->GetSourceLocation(&loc)) return {};
  return Parse(loc.leading_comments);
}

}  // namespace

class SchemaComments::Errors : public google::protobuf::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column, const std::string& message) override {
    // The parser counts lines and columns from zero; people and editors count from one.
    text += file + ":" + std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " + message + "\n";
  }
  std::string text;
};

SchemaComments::SchemaComments() = default;
// Defined here, where Errors is complete, because unique_ptr needs the full type to delete it.
SchemaComments::~SchemaComments() = default;

bool SchemaComments::Load(const std::vector<std::string>& roots, const std::vector<std::string>& files,
                          std::string* err) {
  for (const std::string& root : roots) tree_.MapPath("", root);
  errors_ = std::make_unique<Errors>();
  // The importer keeps plain pointers to tree_ and errors_, so both must outlive it.
  importer_ = std::make_unique<google::protobuf::compiler::Importer>(&tree_, errors_.get());
  for (const std::string& file : files) {
    if (importer_->Import(file) == nullptr) {
      *err = "cannot parse " + file + ":\n" + errors_->text;
      return false;
    }
  }
  return true;
}

Comment SchemaComments::Of(const google::protobuf::Descriptor* d) const {
  return CommentOf(importer_->pool()->FindMessageTypeByName(d->full_name()));
}

Comment SchemaComments::Of(const google::protobuf::FieldDescriptor* f) const {
  return CommentOf(importer_->pool()->FindFieldByName(f->full_name()));
}

Comment SchemaComments::Of(const google::protobuf::EnumDescriptor* e) const {
  return CommentOf(importer_->pool()->FindEnumTypeByName(e->full_name()));
}

Comment SchemaComments::Of(const google::protobuf::ServiceDescriptor* s) const {
  return CommentOf(importer_->pool()->FindServiceByName(s->full_name()));
}

Comment SchemaComments::Of(const google::protobuf::MethodDescriptor* m) const {
  return CommentOf(importer_->pool()->FindMethodByName(m->full_name()));
}

Comment SchemaComments::OfFile(const std::string& file) const {
  const google::protobuf::FileDescriptor* f = importer_->pool()->FindFileByName(file);
  if (f == nullptr) return {};
  google::protobuf::FileDescriptorProto proto;
  f->CopySourceCodeInfoTo(&proto);
  constexpr int kSyntaxField = 12;  // FileDescriptorProto.syntax
  for (const auto& loc : proto.source_code_info().location()) {
    // A path of just the syntax field marks the statement itself. Only a comment directly above it
    // counts; one set off by a blank line is detached and not read.
    if (loc.path_size() == 1 && loc.path(0) == kSyntaxField) return Parse(loc.leading_comments());
  }
  return {};
}

}  // namespace kova::docs
