/*
 * Splits a URL query string into keys and values, then sets protobuf message fields from them by
 * reflection, so one path serves every request type. FillFromQuery hands each key to ApplyKey,
 * which walks the dotted path down the message and ends at a map, a repeated field or a single
 * field. Text passes through a Scalar: Convert parses and range-checks it by the field's type,
 * then SetSingular or AddRepeated stores it without further checks. Keys are applied in order, and
 * a later key that reaches the same single or repeated field replaces what an earlier one set.
 */
#include "gateway/query.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <google/protobuf/reflection.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/text.h"
#include "log/rpc_log.h"

namespace kova::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string ShownPackage(const google::protobuf::FileDescriptor* f) {
  // The directory of the schema file names the package ("core/Kova.proto").
  const std::string& name = f->name();
  // Only the first directory counts: "a/b/x.proto" gives "a". A schema file without a directory
  // falls back to its declared package.
  size_t slash = name.find('/');
  if (slash != std::string::npos) return name.substr(0, slash);
  return f->package();
}

// Cuts the package and its dot off the front, then flattens nesting: "a.b.C" in package "a" drops
// 2 characters and becomes "b_C". `full_name` must start with `package`, since the prefix is cut
// by length alone.
std::string ShownLocalName(const std::string& full_name, const std::string& package) {
  std::string local = full_name.substr(package.empty() ? 0 : package.size() + 1);
  for (char& c : local)
    if (c == '.') c = '_';
  return local;
}

// Number-parser texts: "<conversion>: parsing "<text>": <reason>".
Status NumError(const char* fn, std::string_view text, bool range) {
  return InvalidArgumentError(std::string(fn) + ": parsing " + QuoteText(text) + ": " +
                              (range ? "value out of range" : "invalid syntax"));
}

// Integer with an automatic base: optional sign, "0x"/"0X" hex, leading "0"
// octal, else decimal. Fails for text that is not such a number (kind 1) or
// that does not fit [min, max] (kind 2).
int ParseIntAuto(std::string_view s, bool allow_sign, long double min, long double max,
                 __int128* out) {
  if (s.empty()) return 1;
  bool neg = false;
  // A sign that is not allowed counts as bad syntax, not as a range error, so "-1" for an unsigned
  // field returns 1.
  if (s[0] == '+' || s[0] == '-') {
    if (!allow_sign) return 1;
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size tests leave a lone "0" decimal. "0x1F" is 31 and "010" is 8; "08" fails because 8 is
  // no octal digit, and "0x" fails below because no digits remain.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 1;
  __int128 v = 0;
  bool overflow = false;
  // The scan goes on after an overflow so that a bad character further along still makes the
  // result a syntax error.
  for (char c : s) {
    int d = HexDigitValue(c);
    if (d < 0 || d >= base) return 1;
    if (!overflow) {
      v = v * base + d;
      // 2^70 lies beyond every range Convert passes in. Growth stops there, so v never exceeds
      // 2^70 * 16 + 15, which fits 128 bits however long the text is.
      if (v > (static_cast<__int128>(1) << 70)) overflow = true;
    }
  }
  if (neg) v = -v;
  // The range test comes after the sign is applied, so the minimum of a signed type is accepted.
  // `*out` is written only on success.
  if (overflow || static_cast<long double>(v) < min || static_cast<long double>(v) > max) return 2;
  *out = v;
  return 0;
}

// Accepts exactly these spellings: "tRUE" fails, and so does the empty text that "flag" or "flag="
// yields.
Status ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return Status();
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return Status();
  }
  return NumError("ParseBool", s, false);
}

// A scalar value converted by its field's rule, kept in the widest form.
struct Scalar {
  // 128 bits because no single 64-bit type holds both the int64 minimum and the uint64 maximum.
  __int128 i = 0;
  // Serves float fields too; they are narrowed when stored.
  double d = 0;
  bool b = false;
  std::string s;
  int enum_number = 0;
};

// Fills the one Scalar member that belongs to the field's type and leaves the others at their
// defaults, so the setter must be called with the same field. A message field is refused, as text
// cannot fill it.
Status Convert(const FieldDescriptor* f, const std::string& text, Scalar* out) {
  __int128 v;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        size_t at = 0;
        out->s.clear();
        if (!Base64Decode(text, &out->s, &at)) return InvalidArgumentError(Base64ErrorText(at));
      } else {
        out->s = text;
      }
      return Status();
    case FieldDescriptor::CPPTYPE_BOOL:
      return ParseBool(text, &out->b);
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_INT64: {
      bool wide = f->cpp_type() == FieldDescriptor::CPPTYPE_INT64;
      long double lo = wide ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min();
      long double hi = wide ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
      // Result 2 selects the "value out of range" text, any other failure "invalid syntax":
      // "2147483648" for an int32 field is out of range, "12a" is bad syntax.
      int r = ParseIntAuto(text, true, lo, hi, &v);
      if (r != 0) return NumError("ParseInt", text, r == 2);
      out->i = v;
      return Status();
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      bool wide = f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64;
      long double hi = wide ? std::numeric_limits<uint64_t>::max() : std::numeric_limits<uint32_t>::max();
      // Signs are refused here, so even "+5" is invalid syntax for an unsigned field.
      int r = ParseIntAuto(text, false, 0, hi, &v);
      if (r != 0) return NumError("ParseUint", text, r == 2);
      out->i = v;
      return Status();
    }
    case FieldDescriptor::CPPTYPE_FLOAT:
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      std::string t(text);
      // strtod skips leading white space by itself, so that case must be refused beforehand.
      if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) return NumError("ParseFloat", text, false);
      char* end = nullptr;
      // strtod sets errno only on a failure, so an old ERANGE would otherwise be mistaken for one
      // from this call.
      errno = 0;
      double d = std::strtod(t.c_str(), &end);
      // The whole text must be consumed. This also refuses an embedded NUL, where strtod stops
      // before the end of t.
      if (end != t.c_str() + t.size()) return NumError("ParseFloat", text, false);
      // ERANGE is also set on underflow, hence the infinity test: "1e400" is out of range,
      // "1e-400" is accepted, and a literal "inf" passes since it sets no ERANGE.
      bool range = errno == ERANGE && std::isinf(d);
      // A finite double can still be too large for a float: "1e39" is refused for a float field
      // and accepted for a double.
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT && std::isfinite(d) &&
          std::fabs(d) > std::numeric_limits<float>::max())
        range = true;
      if (range) return NumError("ParseFloat", text, true);
      out->d = d;
      return Status();
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Names are tried first, case-sensitively; only then is the text read as a number.
      const EnumDescriptor* e = f->enum_type();
      if (const auto* ev = e->FindValueByName(text); ev != nullptr) {
        out->enum_number = ev->number();
        return Status();
      }
      // A decimal number of the enumeration, within the signed 32-bit range
      // (leading zeros allowed: "007" is 7).
      std::string_view s = text;
      bool negative = !s.empty() && s[0] == '-';
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
      // A bare sign or empty text leaves no digits and ends in the error below.
      bool digits = !s.empty();
      int64_t n = 0;
      for (size_t i = 0; i < s.size() && digits; ++i) {
        digits = s[i] >= '0' && s[i] <= '9';
        // Adding digits stops once n passes 4294967295. It is then outside the int32 range for
        // either sign and cannot overflow int64, while the loop still checks the remaining
        // characters.
        if (digits && n <= std::numeric_limits<uint32_t>::max()) n = n * 10 + (s[i] - '0');
      }
      if (negative) n = -n;
      // The number must also be one the enumeration declares; an undeclared number is an error
      // even when it fits.
      if (digits && n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max() &&
          e->FindValueByNumber(static_cast<int>(n)) != nullptr) {
        out->enum_number = static_cast<int>(n);
        return Status();
      }
      return InvalidArgumentError(text + " is not a valid " + ShownTypeName(e));
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return InvalidArgumentError("unsupported field type " + std::string(f->type_name()));
}

// `v` must come from Convert for this same field: the integer casts then lose nothing, because the
// range was checked. Bytes fields share the string case, and message fields are ignored since
// callers reject them earlier.
void SetSingular(Message* m, const FieldDescriptor* f, const Scalar& v) {
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, v.s); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(m, f, v.b); break;
    case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, static_cast<int32_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(m, f, static_cast<int64_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(m, f, static_cast<uint64_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->SetFloat(m, f, static_cast<float>(v.d)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(m, f, v.d); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(m, f, v.enum_number); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

// Appends one element and keeps those present, so ApplyKey clears the field before the first call.
void AddRepeated(Message* m, const FieldDescriptor* f, const Scalar& v) {
  const Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: r->AddString(m, f, v.s); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(m, f, v.b); break;
    case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(m, f, static_cast<int32_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(m, f, static_cast<int64_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(m, f, static_cast<uint32_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(m, f, static_cast<uint64_t>(v.i)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(m, f, static_cast<float>(v.d)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(m, f, v.d); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(m, f, v.enum_number); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: break;
  }
}

// Matches the schema name or the JSON name exactly; the first match in declaration order wins.
// Returns null when there is none.
const FieldDescriptor* FindField(const Descriptor* d, std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() == name || f->json_name() == name) return f;
  }
  return nullptr;
}

// "asset" -> "Asset", "account_name" -> "AccountName".
std::string UpperCamel(const std::string& name) {
  std::string out;
  bool up = true;
  for (char c : name) {
    if (c == '_') {
      up = true;
      continue;
    }
    // Only the first character after an underscore or at the start is raised, and only if it is
    // a-z: "a_1b" becomes "A1b".
    out.push_back(up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  return out;
}

// Joins the first `n` parts, so errors can show the path up to the failing field; `n` must not
// exceed parts.size().
std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out.push_back('.');
    out += parts[i];
  }
  return out;
}

// Needs exactly a key and a value. "m[k]=v" gives {k, v}; "m=v" gives one value and
// "m[k]=1&m[k]=2" gives {k, 1, 2}, and both are refused.
Status ApplyMap(Message* m, const FieldDescriptor* f, const std::vector<std::string>& values) {
  if (values.size() != 2) {
    return InvalidArgumentError("more than one value provided for key " +
                                (values.empty() ? std::string() : values[0]) + " in map " +
                                UpperCamel(f->name()));
  }
  // Protobuf reflection shows a map as a repeated field of entry messages with a key and a value
  // field, so an entry is read and set like any other message.
  const Descriptor* entry = f->message_type();
  const FieldDescriptor* kf = entry->map_key();
  const FieldDescriptor* vf = entry->map_value();
  if (kf->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
    return InvalidArgumentError("unsupported key type " + std::string(kf->type_name()) + " in map " +
                                UpperCamel(f->name()));
  if (vf->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
    return InvalidArgumentError("unsupported value type " + ShownTypeName(vf->message_type()) +
                                " in map " + UpperCamel(f->name()));
  // Both texts are converted before the message is touched, so a bad key or value leaves the map
  // as it was.
  Scalar key, value;
  if (Status s = Convert(kf, values[0], &key); !s.ok()) return s;
  if (Status s = Convert(vf, values[1], &value); !s.ok()) return s;

  // Replace an entry of the same key, keep the others.
  const Reflection* r = m->GetReflection();
  // Keys are compared after conversion: for an integer key, "m[1]=a&m[01]=b" are two query keys
  // but one map key, and the second value replaces the first.
  int n = r->FieldSize(*m, f);
  Message* target = nullptr;
  for (int i = 0; i < n && target == nullptr; ++i) {
    Message* e = r->MutableRepeatedMessage(m, f, i);
    const Reflection* er = e->GetReflection();
    bool same = false;
    switch (kf->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: same = er->GetString(*e, kf) == key.s; break;
      case FieldDescriptor::CPPTYPE_BOOL: same = er->GetBool(*e, kf) == key.b; break;
      case FieldDescriptor::CPPTYPE_INT32: same = er->GetInt32(*e, kf) == key.i; break;
      case FieldDescriptor::CPPTYPE_INT64: same = er->GetInt64(*e, kf) == key.i; break;
      case FieldDescriptor::CPPTYPE_UINT32: same = er->GetUInt32(*e, kf) == key.i; break;
      case FieldDescriptor::CPPTYPE_UINT64: same = er->GetUInt64(*e, kf) == key.i; break;
      default: break;
    }
    if (same) target = e;
  }
  if (target == nullptr) {
    target = r->AddMessage(m, f);
    SetSingular(target, kf, key);
  }
  SetSingular(target, vf, value);
  return Status();
}

// Resolves one query key from `root` and stores its values. A path that names no field is logged
// and counts as success; a field that exists but cannot take the values is an error.
Status ApplyKey(Message* root, const std::string& key, const std::vector<std::string>& raw_values) {
  std::string path = key;
  std::vector<std::string> values;
  // Bracket form: path[inner] makes inner the first value.
  if (!key.empty() && key.back() == ']') {
    // For "asset[abc]" open is 5, and 10 - 5 - 2 = 3 characters from position 6 give "abc". The
    // bracket is removed before the split, so dots inside it do not divide the path.
    size_t open = key.rfind('[');
    if (open != std::string::npos) {
      path = key.substr(0, open);
      values.push_back(key.substr(open + 1, key.size() - open - 2));
    }
  }
  values.insert(values.end(), raw_values.begin(), raw_values.end());

  std::vector<std::string> parts;
  // Pushes at least one part, even for an empty path; "a..b" yields an empty part in the middle.
  for (size_t start = 0;;) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }

  Message* m = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const FieldDescriptor* f = FindField(m->GetDescriptor(), parts[i]);
    if (f == nullptr) {
      if (rpclog::enabled(rpclog::Severity::kInfo))
        rpclog::Info("field not found in %s: %s", ShownTypeName(m->GetDescriptor()).c_str(),
                     Join(parts, parts.size()).c_str());
      return Status();
    }
    bool last = i + 1 == parts.size();
    bool is_bytes = f->type() == FieldDescriptor::TYPE_BYTES;
    if (!last) {
      // Maps are tested before repeated fields, here and for the last part, because is_repeated()
      // is true for a map as well.
      if (f->is_map()) {
        return InvalidArgumentError("unexpected nested field " + parts[i + 1] + " in " + Join(parts, i + 1));
      }
      if (f->is_repeated() || is_bytes) {
        return InvalidArgumentError("unexpected repeated field in " + Join(parts, parts.size()));
      }
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        return InvalidArgumentError("unexpected nested field " + parts[i + 1] + " in " + Join(parts, i + 1));
      }
      // Creates the submessage if it is absent, so it stays present even when a later part names
      // no field.
      m = m->GetReflection()->MutableMessage(m, f);
      continue;
    }
    if (f->is_map()) return ApplyMap(m, f, values);
    if (f->is_repeated()) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE)
        return InvalidArgumentError("unsupported field type " + ShownTypeName(f->message_type()));
      // All values are converted before the field is cleared, so a bad one leaves the old
      // contents. The query's list replaces the field's contents instead of extending them.
      std::vector<Scalar> converted(values.size());
      for (size_t k = 0; k < values.size(); ++k)
        if (Status s = Convert(f, values[k], &converted[k]); !s.ok()) return s;
      m->GetReflection()->ClearField(m, f);
      for (const Scalar& v : converted) AddRepeated(m, f, v);
      return Status();
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // A path that ends on a message field: nothing in the schema's query
      // forms does this, and a text value cannot fill a message.
      return InvalidArgumentError("unsupported field type " + ShownTypeName(f->message_type()));
    }
    if (values.empty()) return Status();
    // Only the first value is used, and bracket text comes first: "n[7]=9" stores 7.
    if (values.size() > 1 && rpclog::enabled(rpclog::Severity::kInfo))
      rpclog::Info("too many field values: %s", Join(parts, parts.size()).c_str());
    Scalar v;
    if (Status s = Convert(f, values[0], &v); !s.ok()) return s;
    SetSingular(m, f, v);
    return Status();
  }
  return Status();
}

}  // namespace

std::string ShownTypeName(const Descriptor* d) {
  // The schema file's directory stands in for the declared package, while the declared package is
  // what gets cut from the full name.
  return "*" + ShownPackage(d->file()) + "." + ShownLocalName(d->full_name(), d->file()->package());
}

std::string ShownTypeName(const EnumDescriptor* e) {
  return ShownPackage(e->file()) + "." + ShownLocalName(e->full_name(), e->file()->package());
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  std::unordered_map<std::string, size_t> index;  // key -> position in out
  size_t start = 0;
  // `<=` lets the last round see an empty piece at the very end, as for "" or "a=1&"; start then
  // becomes size + 1 and the loop ends.
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("&;", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key, value;
    // Without "=", eq is npos and substr takes the whole piece as key, leaving the value empty.
    if (!PercentDecode(piece.substr(0, eq), Plus::kSpace, &key)) continue;
    if (eq != std::string_view::npos && !PercentDecode(piece.substr(eq + 1), Plus::kSpace, &value)) continue;
    // An index by key: a query of many distinct keys (the request line may
    // be a megabyte long) must not cost a scan of every earlier key.
    auto [at, added] = index.try_emplace(key, out.size());
    // "a=1&b=2&a=3" gives a: {1, 3} and b: {2}. The index holds its own copy of the key, so key
    // can be moved from here.
    if (added) out.emplace_back(std::move(key), std::vector<std::string>{});
    out[at->second].second.push_back(std::move(value));
  }
  return out;
}

Status FillFromQuery(Message* msg, const QueryValues& values) {
  for (const auto& [key, vals] : values)
    if (Status s = ApplyKey(msg, key, vals); !s.ok()) return s;
  return Status();
}

}  // namespace kova::gateway
