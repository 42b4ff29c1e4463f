// Parsing: the first JSON value of the text is checked whole by the scanner,
// then walked by the message rules, which write the wire form directly.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "base/base64.h"
#include "base/text.h"
#include "json/internal.h"
#include "json/json.h"
#include "json/large_stack.h"
#include "json/parse_internal.h"
#include "json/scanner.h"

namespace kova::json {

std::string_view KindName(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

size_t BeginLength(std::string* out, std::string_view tag) {
  out->append(tag);
  out->push_back('\0');
  return out->size() - 1;
}

void EndLength(std::string* out, size_t at) {
  size_t n = out->size() - at - 1;
  if (n < 0x80) {
    (*out)[at] = static_cast<char>(n);
    return;
  }
  int extra = VarintSize(n) - 1;
  out->insert(at + 1, static_cast<size_t>(extra), '\0');
  for (int i = 0; i <= extra; ++i) {
    (*out)[at + i] = static_cast<char>((n & 0x7f) | (i < extra ? 0x80 : 0));
    n >>= 7;
  }
}

namespace {

inline uint64_t Zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

bool IsSigned(Kind k) {
  return k == Kind::kInt32 || k == Kind::kSInt32 || k == Kind::kSFixed32 || k == Kind::kInt64 ||
         k == Kind::kSInt64 || k == Kind::kSFixed64 || k == Kind::kEnum;
}
bool Is64(Kind k) {
  return k == Kind::kInt64 || k == Kind::kSInt64 || k == Kind::kSFixed64 || k == Kind::kUInt64 ||
         k == Kind::kFixed64;
}

// Integer text as a decimal parser with a bit size reads it: optional "-",
// digits only; false when it is not such a number or out of range.
bool ParseInteger(std::string_view s, Kind k, int64_t* out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (IsSigned(k)) {
    int64_t v;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) return false;
    if (!Is64(k) && (v < INT32_MIN || v > INT32_MAX)) return false;
    *out = v;
    return true;
  }
  if (b == e || *b == '-') return false;
  uint64_t v;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return false;
  if (!Is64(k) && v > UINT32_MAX) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

void WriteNumber(const FieldTable& f, int64_t v, std::string* out) {
  switch (f.kind) {
    case Kind::kSInt32: AppendVarint(out, Zigzag(static_cast<int32_t>(v)) & 0xffffffffu); break;
    case Kind::kSInt64: AppendVarint(out, Zigzag(v)); break;
    case Kind::kSFixed32: case Kind::kFixed32: {
      uint32_t x = static_cast<uint32_t>(v);
      out->append(reinterpret_cast<const char*>(&x), 4);
      break;
    }
    case Kind::kSFixed64: case Kind::kFixed64: {
      uint64_t x = static_cast<uint64_t>(v);
      out->append(reinterpret_cast<const char*>(&x), 8);
      break;
    }
    case Kind::kUInt32: AppendVarint(out, static_cast<uint32_t>(v)); break;
    default: AppendVarint(out, static_cast<uint64_t>(v)); break;  // int32, int64, uint64, enum, bool
  }
}

}  // namespace

std::string Parser::Mismatch(Span v, const FieldTable* field, bool element, std::string_view type) const {
  std::string s = "json: cannot unmarshal ";
  s += KindName(First(v));
  if (field != nullptr) {
    Kind k = field->kind;
    bool numeric = k != Kind::kString && k != Kind::kBytes && k != Kind::kMessage && k != Kind::kBool;
    if (First(v) != '"' && First(v) != '{' && First(v) != '[' && First(v) != 't' && First(v) != 'f' &&
        numeric && (element || !field->repeated)) {
      s += ' ';
      s += Text(v);  // a number the field's type cannot hold
    }
    s += " into field ";
    s += field->full_name;
    s += " of type ";
    s += element ? std::string_view(field->element_type_text) : std::string_view(field->type_text);
  } else {
    s += " into message of type ";
    s += type;
  }
  return s;
}

void Parser::Members(Span v, std::vector<std::pair<std::string, Span>>* members) const {
  size_t p = SkipSpace(text_, v.b + 1);
  while (text_[p] != '}') {
    size_t ke = SkipString(text_, p);
    std::string name;
    Unquote(text_.substr(p + 1, ke - p - 2), &name);
    p = SkipSpace(text_, ke) + 1;  // ':'
    p = SkipSpace(text_, p);
    Span value{p, Skip(p)};
    members->emplace_back(std::move(name), value);
    p = SkipSpace(text_, value.e);
    if (text_[p] == ',') p = SkipSpace(text_, p + 1);
  }
}

Status Parser::MessageValue(const MessageTable& t, Span v, const FieldTable* field, std::string* out) {
  switch (t.well_known) {
    case WellKnown::kAny: return AnyValue(t, v, field, out);
    case WellKnown::kDuration: return DurationValue(v, field, out);
    case WellKnown::kTimestamp: return TimestampValue(v, field, out);
    case WellKnown::kStruct: return StructValue(v, out);
    case WellKnown::kListValue: return ListValue(v, out);
    case WellKnown::kValue: return ValueValue(v, out);
    default: break;
  }
  char c = First(v);
  if (c == 'n') return Status();
  if (c != '{') return ParseError(Mismatch(v, field, true, t.full_name));
  return Object(t, v, out);
}

Status Parser::Object(const MessageTable& t, Span v, std::string* out) {
  const size_t n = t.fields.size();
  const size_t base = spans_.size();
  spans_.resize(base + 2 * n);  // per field: declared-name value, JSON-name value
  size_t p = SkipSpace(text_, v.b + 1);
  while (text_[p] != '}') {
    size_t ke = SkipString(text_, p);
    std::string_view raw = text_.substr(p + 1, ke - p - 2);
    std::string_view name = raw;
    for (char c : raw) {
      if (c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
        key_.clear();
        Unquote(raw, &key_);
        name = key_;
        break;
      }
    }
    int32_t idx = t.by_name.Find(name);
    p = SkipSpace(text_, SkipSpace(text_, ke) + 1);
    Span value{p, Skip(p)};
    if (idx >= 0) spans_[base + static_cast<size_t>(idx)] = value;
    p = SkipSpace(text_, value.e);
    if (text_[p] == ',') p = SkipSpace(text_, p + 1);
  }
  Status s;
  for (size_t i = 0; i < n && s.ok(); ++i) {
    Span json = spans_[base + 2 * i + 1];
    Span value = json.present() ? json : spans_[base + 2 * i];
    if (!value.present()) continue;
    s = Field(t.fields[i], value, out);
  }
  spans_.resize(base);
  return s;
}

Status Parser::Field(const FieldTable& f, Span v, std::string* out) {
  char c = First(v);
  if (c == 'n' && !(f.kind == Kind::kMessage && f.message->well_known == WellKnown::kValue && !f.repeated)) {
    return Status();  // null: the field keeps its default
  }
  if (f.is_map) return Map(f, v, out);
  if (!f.repeated) return Element(f, v, true, true, out);
  if (c != '[') return ParseError(Mismatch(v, &f, false, {}));
  size_t at = 0;
  if (f.packable) at = BeginLength(out, f.tag);
  size_t p = SkipSpace(text_, v.b + 1);
  while (text_[p] != ']') {
    Span e{p, Skip(p)};
    Status s = Element(f, e, false, !f.packable, out);
    if (!s.ok()) return s;
    p = SkipSpace(text_, e.e);
    if (text_[p] == ',') p = SkipSpace(text_, p + 1);
  }
  if (f.packable) {
    if (out->size() == at + 1) {
      out->resize(at - f.tag.size());  // [] writes nothing
    } else {
      EndLength(out, at);
    }
  }
  return Status();
}

Status Parser::Element(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  char c = First(v);
  // A null element of a list is the element's default.
  bool null = c == 'n';
  switch (f.kind) {
    case Kind::kMessage: {
      const MessageTable& t = *f.message;
      if (!null && t.well_known == WellKnown::kNone && c != '{') {
        return ParseError(Mismatch(v, &f, !singular || !f.repeated, {}));
      }
      size_t at = BeginLength(out, f.tag);
      Status s = null && t.well_known != WellKnown::kValue ? Status() : MessageValue(t, v, &f, out);
      if (!s.ok()) return s;
      EndLength(out, at);
      return Status();
    }
    case Kind::kString:
    case Kind::kBytes: {
      if (null) {
        if (tagged) out->append(f.tag).push_back('\0');
        return Status();
      }
      if (c != '"') return ParseError(Mismatch(v, &f, true, {}));
      std::string_view inner = text_.substr(v.b + 1, v.e - v.b - 2);
      std::string decoded;
      Unquote(inner, &decoded);
      if (f.kind == Kind::kBytes) {
        std::string bytes;
        size_t bad = 0;
        if (!Base64Decode(decoded, &bytes, &bad)) return ParseError(Base64ErrorText(bad));
        decoded.swap(bytes);
      }
      if (singular && decoded.empty()) return Status();
      out->append(f.tag);
      AppendVarint(out, decoded.size());
      out->append(decoded);
      return Status();
    }
    case Kind::kBool: {
      if (!null && c != 't' && c != 'f') return ParseError(Mismatch(v, &f, true, {}));
      if (singular && c != 't') return Status();
      if (tagged) out->append(f.tag);
      out->push_back(c == 't' ? '\1' : '\0');
      return Status();
    }
    case Kind::kFloat:
    case Kind::kDouble: {
      double d = 0;
      if (c == '"') {
        std::string_view inner = text_.substr(v.b + 1, v.e - v.b - 2);
        if (inner == "NaN") {
          d = std::nan("");
        } else if (inner == "Infinity") {
          d = INFINITY;
        } else if (inner == "-Infinity") {
          d = -INFINITY;
        } else {
          return ParseError(Mismatch(v, &f, true, {}));
        }
      } else if (!null) {
        if (c == '{' || c == '[' || c == 't' || c == 'f') return ParseError(Mismatch(v, &f, true, {}));
        std::string token(Text(v));
        d = std::strtod(token.c_str(), nullptr);
        bool overflow = std::isinf(d) || (f.kind == Kind::kFloat && std::isinf(static_cast<float>(d)));
        if (overflow) return ParseError(Mismatch(v, &f, true, {}));
      }
      if (singular && d == 0 && !std::signbit(d)) return Status();
      if (tagged) out->append(f.tag);
      if (f.kind == Kind::kFloat) {
        float x = static_cast<float>(d);
        out->append(reinterpret_cast<const char*>(&x), 4);
      } else {
        out->append(reinterpret_cast<const char*>(&d), 8);
      }
      return Status();
    }
    case Kind::kEnum: {
      int64_t n = 0;
      if (c == '"') {
        std::string_view inner = text_.substr(v.b + 1, v.e - v.b - 2);
        int32_t i = f.enumeration->by_name.Find(inner);
        if (i < 0) {
          return ParseError("unknown value " + QuoteText(inner) + " for enum " + f.enumeration->registered_name);
        }
        n = f.enumeration->numbers[static_cast<size_t>(i)];
      } else if (!null) {
        if (c == '{' || c == '[' || c == 't' || c == 'f') return ParseError(Mismatch(v, &f, true, {}));
        if (!ParseInteger(Text(v), Kind::kInt32, &n)) return ParseError(Mismatch(v, &f, true, {}));
      }
      if (singular && n == 0) return Status();
      if (tagged) out->append(f.tag);
      AppendVarint(out, static_cast<uint64_t>(n));
      return Status();
    }
    default: {  // integers
      int64_t n = 0;
      if (c == '"') {
        if (!Is64(f.kind)) return ParseError(Mismatch(v, &f, true, {}));
        // A quoted 64-bit number: the text between the quotes, unescaped
        // as is, must itself be one JSON value.
        std::string_view inner = text_.substr(v.b + 1, v.e - v.b - 2);
        std::string err = CheckValid(inner);
        if (!err.empty()) return ParseError(err);
        size_t b = SkipSpace(inner, 0);
        size_t e = SkipValue(inner, b);
        std::string_view num = inner.substr(b, e - b);
        char k = num[0];
        if (k == 'n') {
          if (singular) return Status();  // "null" leaves the default
        } else if (k == '{' || k == '[' || k == 't' || k == 'f') {
          return ParseError("json: cannot unmarshal " + std::string(KindName(k)) + " into field " +
                            f.full_name + " of type " + f.element_type_text);
        } else if (!ParseInteger(num, f.kind, &n)) {
          return ParseError("json: cannot unmarshal number " + std::string(num) + " into field " +
                            f.full_name + " of type " + f.element_type_text);
        }
      } else if (!null) {
        if (c == '{' || c == '[' || c == 't' || c == 'f') return ParseError(Mismatch(v, &f, true, {}));
        if (!ParseInteger(Text(v), f.kind, &n)) return ParseError(Mismatch(v, &f, true, {}));
      }
      if (singular && n == 0) return Status();
      if (tagged) out->append(f.tag);
      WriteNumber(f, n, out);
      return Status();
    }
  }
  return Status();
}

Status Parser::Map(const FieldTable& f, Span v, std::string* out) {
  if (First(v) != '{') return ParseError(Mismatch(v, &f, false, {}));
  std::vector<std::pair<std::string, Span>> members;
  Members(v, &members);
  // A repeated key counts with its later value.
  std::unordered_map<std::string_view, size_t> last;
  if (members.size() > 1) {
    for (size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
  }
  const FieldTable& kf = f.message->fields[0];
  const FieldTable& vf = f.message->fields[1];
  for (size_t i = 0; i < members.size(); ++i) {
    const auto& [key, value] = members[i];
    if (members.size() > 1 && last[key] != i) continue;
    size_t at = BeginLength(out, f.tag);
    out->append(kf.tag);
    if (kf.kind == Kind::kString) {
      AppendVarint(out, key.size());
      out->append(key);
    } else if (kf.kind == Kind::kBool) {
      if (key != "true" && key != "false") {
        return ParseError("json: invalid bool map key " + QuoteText(key) + " for field " + f.full_name);
      }
      out->push_back(key == "true" ? '\1' : '\0');
    } else {
      int64_t n;
      if (!ParseInteger(key, kf.kind, &n)) {
        return ParseError("json: invalid map key " + QuoteText(key) + " for field " + f.full_name);
      }
      WriteNumber(kf, n, out);
    }
    if (First(value) != 'n' || vf.kind == Kind::kMessage) {
      Status s = Element(vf, value, false, true, out);
      if (!s.ok()) return s;
    }
    EndLength(out, at);
  }
  return Status();
}

Status ParseTo(std::string_view text, const google::protobuf::Descriptor* descriptor, std::string* wire) {
  size_t b = 0, e = 0;
  Containers containers;
  std::string err = ReadValue(text, &b, &e, &containers);
  if (!err.empty()) return ParseError(std::move(err));
  Schema& schema = Schema::Default();
  const MessageTable* t = schema.Table(descriptor);
  Parser parser(&schema, text.substr(0, e), &containers);
  if (containers.max_depth <= static_cast<size_t>(kShallowDepth)) {
    return parser.MessageValue(*t, Span{b, e}, nullptr, wire);
  }
  Status s;
  if (!RunOnLargeStack([&] { s = parser.MessageValue(*t, Span{b, e}, nullptr, wire); })) {
    return ParseError(InvalidCharacter('[', "exceeded max depth"));
  }
  return s;
}

StatusOr<std::string> Parse(std::string_view text, const google::protobuf::Descriptor* descriptor) {
  std::string wire;
  Status s = ParseTo(text, descriptor, &wire);
  if (!s.ok()) return s;
  return wire;
}

Status Parse(std::string_view text, google::protobuf::Message* message) {
  std::string wire;
  Status s = ParseTo(text, message->GetDescriptor(), &wire);
  if (!s.ok()) return s;
  message->Clear();
  if (!message->ParseFromString(wire)) {
    return ParseError("proto: cannot parse the parsed " + message->GetDescriptor()->full_name());
  }
  return Status();
}

}  // namespace kova::json
