// The parser's internals, shared between the message rules (parse.cc) and
// the well-known types (wkt_parse.cc). Internal to json/.
#ifndef KOVA_JSON_PARSE_INTERNAL_H_
#define KOVA_JSON_PARSE_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "json/scanner.h"
#include "json/schema.h"

namespace kova::json {

// A value in the accepted text: [b, e).
struct Span {
  size_t b = 0, e = 0;
  bool present() const { return e != 0; }
};

// Walks text that the scanner accepted and writes wire form.
class Parser {
 public:
  Parser(Schema* schema, std::string_view text, const Containers* containers)
      : schema_(schema), text_(text), containers_(containers) {}

  // A message of type `t` from the value at `v`; null gives an empty message.
  // `field` names the field for type-mismatch texts (nullptr at the top).
  Status MessageValue(const MessageTable& t, Span v, const FieldTable* field, std::string* out);

  // ---- Well-known types (wkt_parse.cc) ----
  Status AnyValue(const MessageTable& t, Span v, const FieldTable* field, std::string* out);
  Status DurationValue(Span v, const FieldTable* field, std::string* out);
  Status TimestampValue(Span v, const FieldTable* field, std::string* out);
  Status StructValue(Span v, std::string* out);
  Status ListValue(Span v, std::string* out);
  Status ValueValue(Span v, std::string* out);

  std::string_view Text(Span s) const { return text_.substr(s.b, s.e - s.b); }
  char First(Span s) const { return text_[s.b]; }
  // The members of the object at `v` in order, names decoded.
  void Members(Span v, std::vector<std::pair<std::string, Span>>* members) const;
  std::string Mismatch(Span v, const FieldTable* field, bool element, std::string_view type) const;

 private:
  Status Field(const FieldTable& f, Span v, std::string* out);
  Status Element(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  Status Map(const FieldTable& f, Span v, std::string* out);
  Status Object(const MessageTable& t, Span v, std::string* out);

  // The position after the value that starts at `pos`.
  size_t Skip(size_t pos) const {
    char c = text_[pos];
    if (c == '{' || c == '[') return containers_->End(pos, &hint_);
    return SkipValue(text_, pos);
  }

  Schema* schema_;
  std::string_view text_;
  const Containers* containers_;
  mutable size_t hint_ = 0;
  std::vector<Span> spans_;  // per-object scratch, used as a stack
  std::string key_;          // scratch for decoded member names
};

// The kind of JSON value that starts with `c`: "string", "number", ...
std::string_view KindName(char c);

// Starts a length-delimited field: its tag and a one-byte length to be fixed
// by EndLength. Returns the position of the length byte.
size_t BeginLength(std::string* out, std::string_view tag);
void EndLength(std::string* out, size_t at);

}  // namespace kova::json

#endif  // KOVA_JSON_PARSE_INTERNAL_H_
