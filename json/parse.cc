// Parsing: the first JSON value of the text is checked whole by the scanner,
// then walked by the message rules, which write the wire form directly.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/base64.h"
#include "base/text.h"
#include "json/internal.h"
#include "json/json.h"
#include "json/large_stack.h"
#include "json/parse_internal.h"
#include "json/scanner.h"

namespace kova::json {

// Turns checked JSON text into binary wire form in one recursive walk, with no tree of values in
// between. ParseTo has the scanner bound and check the value, then hands its span to MessageValue.
// From there Object picks a value for each field, Field handles null, maps and lists, and Element
// writes by kind, coming back to MessageValue for nested messages. Everything appends to one
// output string, and nested lengths are filled in once their content is known. The walk reads
// without bounds checks of its own, so it must run only on text the scanner has accepted.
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

// Reserves a single length byte, enough for contents of up to 127 bytes, and returns its index. An
// index stays good when the string reallocates, where a pointer would not. Pair each call with
// EndLength, innermost first.
size_t BeginLength(std::string* out, std::string_view tag) {
  out->append(tag);
  out->push_back('\0');
  return out->size() - 1;
}

// Fills in the length that BeginLength left open. Longer contents are shifted right to make room
// for the extra bytes; this moves only what follows `at`, so the open lengths of enclosing
// messages keep their positions.
void EndLength(std::string* out, size_t at) {
  size_t n = out->size() - at - 1;
  if (n < 0x80) {
    (*out)[at] = static_cast<char>(n);
    return;
  }
  int extra = VarintSize(n) - 1;
  out->insert(at + 1, static_cast<size_t>(extra), '\0');
  // Low seven bits first, with the high bit on all but the last byte: for n = 300, extra is 1 and
  // the bytes are 0xAC, 0x02.
  for (int i = 0; i <= extra; ++i) {
    (*out)[at + i] = static_cast<char>((n & 0x7f) | (i < extra ? 0x80 : 0));
    n >>= 7;
  }
}

namespace {

// Interleaves the signs so that small magnitudes give short varints: 0, -1, 1, -2 become 0, 1, 2,
// 3. The right shift spreads the sign bit over the whole word.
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
  // Leading zeros are accepted here, so a map key "007" reads as 7. An unsigned kind refuses any
  // minus sign, even in "-0".
  size_t i = 0;
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) {
    if (!IsSigned(k)) return false;
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    // Characters below '0' wrap to large unsigned values, so the one comparison with 9 rejects
    // those on both sides of the digits.
    const unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9 || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v)) return false;
  }
  uint64_t limit;
  if (IsSigned(k)) {
    // The negative range reaches one further: for 32 bits the limit is 2147483647, or 2147483648
    // after a minus sign. An unsigned 64-bit value above INT64_MAX leaves through `*out` with its
    // bits unchanged, and WriteNumber casts it back.
    limit = Is64(k) ? uint64_t{INT64_MAX} + negative : uint64_t{INT32_MAX} + negative;
  } else {
    limit = Is64(k) ? UINT64_MAX : UINT32_MAX;
  }
  if (v > limit) return false;
  *out = negative ? static_cast<int64_t>(uint64_t{0} - v) : static_cast<int64_t>(v);
  return true;
}

// Whether an unquoted value starting with `c` is an object, an array or a
// bool, which no number field takes.
bool IsStructOrBool(char c) { return c == '{' || c == '[' || c == 't' || c == 'f'; }

// Whether `s` is a JSON number that is a plain integer: "-" at most, then
// "0" or digits not starting with 0.
bool IsInteger(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-';
  // Refuses "", "-", "01" and "-01", but takes "0" and "-0".
  if (i == s.size() || (s[i] == '0' && i + 1 != s.size())) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Writes the value alone, without a tag, in the encoding of the field's kind. The range was
// checked by ParseInteger, so the narrowing casts lose nothing.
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
    // A negative int32 is sign-extended to 64 bits first, so -1 takes ten bytes, as the wire
    // format requires.
    default: AppendVarint(out, static_cast<uint64_t>(v)); break;  // int32, int64, uint64, enum, bool
  }
}

}  // namespace

// `element` tells whether one value or the whole list is at fault, and so which type text is
// shown. Without a field, as for the top-level value, `type` names the message instead.
std::string Parser::Mismatch(Span v, const FieldTable* field, bool element, std::string_view type) const {
  std::string s = "json: cannot unmarshal ";
  s += KindName(First(v));
  if (field != nullptr) {
    Kind k = field->kind;
    bool numeric = k != Kind::kString && k != Kind::kBytes && k != Kind::kMessage && k != Kind::kBool;
    // The offending number is quoted only when the field is numeric too, as in "number 1.5"; a
    // number given to a string field is reported just as "number".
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

// Collects the members of an object with each name once, the last value winning, and keeps the
// survivors in text order.
void Parser::UniqueMembers(Span v, std::vector<Member>* members) {
  ForEachMember(v, false, [&](std::string_view name, Span value) {
    // A decoded name lies in the scratch that the next one overwrites.
    if (name.data() == key_.data()) name = decoded_names_.emplace_back(name);
    members->push_back(Member{name, value});
  });
  // Repeated names found by sorting (never worse than n log n, whatever the
  // names), unless they come in order already.
  const size_t n = members->size();
  // Strictly ascending names cannot repeat, so equal neighbours also count as out of order and
  // lead to the sort.
  bool ordered = true;
  for (size_t i = 1; i < n && ordered; ++i) ordered = (*members)[i - 1].name < (*members)[i].name;
  if (ordered) return;
  std::vector<uint32_t> by_name(n);
  for (size_t i = 0; i < n; ++i) by_name[i] = static_cast<uint32_t>(i);
  // Equal names are ordered by position, which puts the last occurrence at the end of its run.
  std::sort(by_name.begin(), by_name.end(), [members](uint32_t a, uint32_t b) {
    int c = (*members)[a].name.compare((*members)[b].name);
    return c != 0 ? c < 0 : a < b;
  });
  // All but the last of each run are dropped. For names b, a, b the sorted indexes are 1, 0, 2;
  // index 0 is superseded, leaving a and the second b.
  std::vector<bool> superseded(n, false);
  for (size_t i = 0; i + 1 < n; ++i)
    if ((*members)[by_name[i]].name == (*members)[by_name[i + 1]].name) superseded[by_name[i]] = true;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i)
    if (!superseded[i]) (*members)[w++] = (*members)[i];
  members->resize(w);
}

// Types with their own JSON form go to their own rules before null is looked at, since null means
// something to some of them. For the rest, null writes nothing and anything but an object is an
// error.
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
  // `spans_` serves as a stack shared by all levels of the recursion: each object takes 2 * n
  // slots above `base` and gives them back at the end. Nested objects may reallocate it, so slots
  // are reached by index and copied out, never held by reference across a call to Field.
  const size_t n = t.fields.size();
  const size_t base = spans_.size();
  spans_.resize(base + 2 * n);  // per field: declared-name value, JSON-name value
  ForEachMember(v, true, [&](std::string_view name, Span value) {
    // Even slots hold the value under the declared name, odd ones that under the JSON name. A
    // repeated name overwrites its slot, so the last one wins and earlier ones are never
    // type-checked.
    int32_t idx = t.by_name.Find(name);
    if (idx >= 0) spans_[base + static_cast<size_t>(idx)] = value;
  });
  Status s;
  // Fields are written in table order, whatever their order in the text.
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
  // A singular google.protobuf.Value is the exception, because null is one of the values it can
  // hold.
  if (c == 'n' && !(f.kind == Kind::kMessage && f.message->well_known == WellKnown::kValue && !f.repeated)) {
    return Status();  // null: the field keeps its default
  }
  if (f.is_map) return Map(f, v, out);
  if (!f.repeated) return Element(f, v, true, true, out);
  if (c != '[') return ParseError(Mismatch(v, &f, false, {}));
  size_t at = 0;
  // A packable list writes its tag and length once, and its elements follow untagged; otherwise
  // each element carries its own tag.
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
    // Elements in a list write even their defaults, so no bytes after the length byte means the
    // list was empty. Its tag, which starts at `at - f.tag.size()`, is taken back too.
    if (out->size() == at + 1) {
      out->resize(at - f.tag.size());  // [] writes nothing
    } else {
      EndLength(out, at);
    }
  }
  return Status();
}

// Fast path for text without escapes: writes the field straight from the input. A false return
// leaves `out` as it was, and the caller then takes the general path.
bool Parser::AppendPlain(const FieldTable& f, std::string_view inner, bool singular, std::string* out) {
  if (f.kind == Kind::kString) {
    if (singular && inner.empty()) return true;
    out->append(f.tag);
    AppendVarint(out, inner.size());
    out->append(inner);
    return true;
  }
  // Padded base64 without line breaks: its length tells the bytes'.
  if (inner.size() % 4 != 0) return false;
  if (inner.empty()) {
    if (!singular) out->append(f.tag).push_back('\0');
    return true;
  }
  // Three bytes for each four characters, less one for each "=" at the end: "QUI=" gives 2 and
  // "QQ==" gives 1.
  const size_t n = inner.size() / 4 * 3 - (inner.back() == '=') - (inner[inner.size() - 2] == '=');
  const size_t mark = out->size();
  out->append(f.tag);
  AppendVarint(out, n);
  const size_t start = out->size();
  size_t bad = 0;
  // The length is already written ahead of the data, so a decode that yields another count must be
  // undone, not just a failed one.
  if (Base64Decode(inner, out, &bad) && out->size() - start == n) return true;
  out->resize(mark);  // the general way finds the error
  return false;
}

// `singular` lets a default value be left out; list elements and map values pass false, since
// dropping one would change the list or entry. `tagged` is false only inside a packed list.
Status Parser::Element(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  switch (f.kind) {
    case Kind::kMessage: return MessageElement(f, v, singular, out);
    case Kind::kString: case Kind::kBytes: return TextElement(f, v, singular, tagged, out);
    case Kind::kBool: return BoolElement(f, v, singular, tagged, out);
    case Kind::kFloat: case Kind::kDouble: return FloatElement(f, v, singular, tagged, out);
    case Kind::kEnum: return EnumElement(f, v, singular, tagged, out);
    default: return IntegerElement(f, v, singular, tagged, out);
  }
}

// Each kind's element below: null is the element's default (a singular
// field at its default writes nothing).

Status Parser::MessageElement(const FieldTable& f, Span v, bool singular, std::string* out) {
  const char c = First(v);
  const MessageTable& t = *f.message;
  if (c != 'n' && t.well_known == WellKnown::kNone && c != '{') {
    return ParseError(Mismatch(v, &f, !singular || !f.repeated, {}));
  }
  // The tag is written even when the contents turn out empty, so {} still marks the field as
  // present and a null in a list becomes an empty message.
  size_t at = BeginLength(out, f.tag);
  Status s = c == 'n' && t.well_known != WellKnown::kValue ? Status() : MessageValue(t, v, &f, out);
  if (!s.ok()) return s;
  EndLength(out, at);
  return Status();
}

Status Parser::TextElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  const char c = First(v);
  if (c == 'n') {
    // Null gets here from a list and counts as an empty string, which keeps the positions of the
    // other elements.
    if (tagged) out->append(f.tag).push_back('\0');
    return Status();
  }
  if (c != '"') return ParseError(Mismatch(v, &f, true, {}));
  std::string_view inner = Inner(v);
  // Bytes the fast path refused are decoded again below, where the error position is kept for the
  // message.
  if (IsPlain(inner) && AppendPlain(f, inner, singular, out)) return Status();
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

Status Parser::BoolElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  const char c = First(v);
  if (c != 'n' && c != 't' && c != 'f') return ParseError(Mismatch(v, &f, true, {}));
  if (singular && c != 't') return Status();
  if (tagged) out->append(f.tag);
  out->push_back(c == 't' ? '\1' : '\0');
  return Status();
}

Status Parser::FloatElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  const char c = First(v);
  double d = 0;
  if (c == '"') {
    std::string_view inner = Inner(v);
    if (inner == "NaN") {
      d = std::nan("");
    } else if (inner == "Infinity") {
      d = INFINITY;
    } else if (inner == "-Infinity") {
      d = -INFINITY;
    } else {
      return ParseError(Mismatch(v, &f, true, {}));
    }
  } else if (c != 'n') {
    if (IsStructOrBool(c)) return ParseError(Mismatch(v, &f, true, {}));
    // strtod needs a terminated string, which a view into the text is not.
    std::string token(Text(v));
    d = std::strtod(token.c_str(), nullptr);
    // The second test catches values that fit a double but not a float, such as 1e39.
    bool overflow = std::isinf(d) || (f.kind == Kind::kFloat && std::isinf(static_cast<float>(d)));
    if (overflow) return ParseError(Mismatch(v, &f, true, {}));
  }
  // Negative zero compares equal to 0 but is not the default, so its sign bit keeps it in the
  // output.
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

Status Parser::EnumElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  const char c = First(v);
  int64_t n = 0;
  if (c == '"') {
    std::string_view inner = Inner(v);
    int32_t i = f.enumeration->by_name.Find(inner);
    if (i < 0) return ParseError("unknown value " + QuoteText(inner) + " for enum " + f.enumeration->registered_name);
    n = f.enumeration->numbers[static_cast<size_t>(i)];
  } else if (c != 'n') {
    if (IsStructOrBool(c)) return ParseError(Mismatch(v, &f, true, {}));
    // Any number in the 32-bit range is taken, whether or not the enumeration declares it.
    if (!ParseInteger(Text(v), Kind::kInt32, &n)) return ParseError(Mismatch(v, &f, true, {}));
  }
  if (singular && n == 0) return Status();
  if (tagged) out->append(f.tag);
  AppendVarint(out, static_cast<uint64_t>(n));
  return Status();
}

Status Parser::IntegerElement(const FieldTable& f, Span v, bool singular, bool tagged, std::string* out) {
  const char c = First(v);
  int64_t n = 0;
  if (c == '"') {
    // Quotes are accepted only around 64-bit numbers; "5" for an int32 field is a mismatch.
    if (!Is64(f.kind)) return ParseError(Mismatch(v, &f, true, {}));
    // A quoted 64-bit number: the text between the quotes, unescaped as is,
    // must itself be one JSON value.
    std::string_view num = Inner(v);
    // Plain digits skip the scanner. Other text is checked as JSON and trimmed to its value, so "
    // 12 " becomes "12".
    if (!IsInteger(num)) {
      std::string err = CheckValid(num);
      if (!err.empty()) return ParseError(err);
      size_t b = SkipSpace(num, 0);
      num = num.substr(b, SkipValue(num, b) - b);
    }
    char k = num[0];
    if (k == 'n') {
      if (singular) return Status();  // "null" leaves the default
    } else if (IsStructOrBool(k)) {
      return ParseError("json: cannot unmarshal " + std::string(KindName(k)) + " into field " + f.full_name +
                        " of type " + f.element_type_text);
    } else if (!ParseInteger(num, f.kind, &n)) {
      return ParseError("json: cannot unmarshal number " + std::string(num) + " into field " + f.full_name +
                        " of type " + f.element_type_text);
    }
  } else if (c != 'n') {
    if (IsStructOrBool(c)) return ParseError(Mismatch(v, &f, true, {}));
    // Only digits and a sign pass, so 1.0 and 1e3 are refused although their values are whole.
    if (!ParseInteger(Text(v), f.kind, &n)) return ParseError(Mismatch(v, &f, true, {}));
  }
  if (singular && n == 0) return Status();
  if (tagged) out->append(f.tag);
  WriteNumber(f, n, out);
  return Status();
}

// Each member becomes one entry message, with the key as its first field and the value as its
// second. Repeated keys are reduced beforehand, so no key text gives two entries.
Status Parser::Map(const FieldTable& f, Span v, std::string* out) {
  if (First(v) != '{') return ParseError(Mismatch(v, &f, false, {}));
  std::vector<Member> members;
  UniqueMembers(v, &members);
  const FieldTable& kf = f.message->fields[0];
  const FieldTable& vf = f.message->fields[1];
  for (const auto& [key, value] : members) {
    size_t at = BeginLength(out, f.tag);
    // The key is written even at its default: an empty string key still gets a tag and a zero
    // length.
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
    // A null for a scalar leaves the value out of the entry, which then reads as the default. A
    // message value still goes through Element, so that a null Value is recorded as such.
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
  // The text is cut only at its end, so the offsets `b` and `e` remain valid for the parser.
  Parser parser(&schema, text.substr(0, e), &containers);
  if (containers.max_depth <= static_cast<size_t>(kShallowDepth)) {
    return parser.MessageValue(*t, Span{b, e}, nullptr, wire);
  }
  Status s;
  // Capturing locals by reference works because the call waits for the thread to finish. If no
  // thread can be made, the input is refused with the depth error instead of being walked on a
  // stack that may be too small.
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

// `*message` is cleared only once the JSON has parsed, so a JSON error leaves its contents as they
// were.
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
