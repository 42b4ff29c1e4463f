// The parser's internals, shared between the message rules (parse.cc) and
// the well-known types (wkt_parse.cc). Internal to json/.
#ifndef KOVA_JSON_PARSE_INTERNAL_H_
#define KOVA_JSON_PARSE_INTERNAL_H_

#include <deque>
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
  // The text between the quotes of the string at `s`.
  std::string_view Inner(Span s) const { return text_.substr(s.b + 1, s.e - s.b - 2); }
  char First(Span s) const { return text_[s.b]; }
  // Calls fn(name, value) for each member of the object at `v`, in order,
  // the name decoded (valid until the next call). Names looked up among
  // ASCII ones (`lookup`) are decoded only when they hold an escape: bytes
  // that are not UTF-8 would only make them match nothing.
  template <typename Fn>
  void ForEachMember(Span v, bool lookup, Fn fn) {
    size_t p = SkipSpace(text_, v.b + 1);
    while (text_[p] != '}') {
      bool escaped = false;
      const size_t ke = SkipString(text_, p, &escaped);
      std::string_view name = text_.substr(p + 1, ke - p - 2);
      if (escaped || (!lookup && !IsPlain(name))) {
        key_.clear();
        Unquote(name, &key_);
        name = key_;
      }
      p = SkipSpace(text_, SkipSpace(text_, ke) + 1);  // past ':'
      const Span value{p, Skip(p)};
      fn(name, value);
      p = SkipSpace(text_, value.e);
      if (text_[p] == ',') p = SkipSpace(text_, p + 1);
    }
  }
  // The members of the object at `v` in order, names decoded, each name
  // once: a repeated name counts with its later value, at its place.
  struct Member {
    std::string_view name;
    Span value;
  };
  void UniqueMembers(Span v, std::vector<Member>* members);
  std::string Mismatch(Span v, const FieldTable* field, bool element, std::string_view type) const;

 private:
  Status Field(const FieldTable& f, Span v, std::string* out);
  // One value of field `f`: `singular` for a singular field (left out at its
  // default), `tagged` unless it is an element of a packed run.
  Status Element(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  Status MessageElement(const FieldTable& f, Span v, bool singular, std::string* out);
  Status TextElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  Status BoolElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  Status FloatElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  Status EnumElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  Status IntegerElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out);
  // A string or bytes value whose text is its content (IsPlain), tagged;
  // false (nothing written) when bytes do not decode.
  bool AppendPlain(const FieldTable& f, std::string_view inner, bool singular, std::string* out);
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
  std::deque<std::string> decoded_names_;  // the decoded names UniqueMembers hands out
};

// The kind of JSON value that starts with `c`: "string", "number", ...
std::string_view KindName(char c);

// Starts a length-delimited field: its tag and a one-byte length to be fixed
// by EndLength. Returns the position of the length byte.
size_t BeginLength(std::string* out, std::string_view tag);
void EndLength(std::string* out, size_t at);

}  // namespace kova::json

#endif  // KOVA_JSON_PARSE_INTERNAL_H_
