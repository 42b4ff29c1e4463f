// Rendering from the wire form. A reply takes one walk, sometimes two, and a
// check after a failure:
//   - the one-pass walk always runs first: each message of a type with a
//     generated renderer (json/generated.h, every type of the schema) is
//     read in the order encoders write and written as it is read; the
//     well-known types and any other type take the general walk's steps;
//   - the general walk (the rest of Message) takes over at the first message
//     not in that form, for that message and the rest of the reply; it also
//     redoes the whole reply when the one-pass walk failed, so that errors
//     come out as it finds them. It collects a message's fields first, then
//     writes them in declaration order: for a singular field the last
//     occurrence counts, and occurrences of a singular message field are
//     merged by rendering the concatenation of their payloads, which is what
//     merging means in the wire form;
//   - the check (Validate) runs only after a failure: a decode error anywhere
//     in the reply is reported ahead of a rendering error.
// Nesting beyond kShallowDepth has the walk done again on a large stack by
// the general walk alone.
#include <algorithm>
#include <cmath>
#include <memory>

#include <google/protobuf/any.pb.h>

#include "base/base64.h"
#include "base/text.h"
#include "json/internal.h"
#include "json/large_stack.h"
#include "json/json.h"
#include "json/renderer.h"
#include "json/scanner.h"
#include "json/schema.h"

namespace kova::json {

namespace {

constexpr std::string_view kBadWire = "proto: cannot parse invalid wire-format data";
constexpr std::string_view kTooDeep = "proto: exceeded maximum nesting depth";

inline bool IsWire(const RenderStatus& s) { return s.kind() == RenderStatus::kUndecodable; }

std::string WrongWireType(const FieldTable& f, int wt) {
  return "proto: field " + f.full_name + " has wire type " + std::to_string(wt) + ", want " +
         std::to_string(f.packable ? int{kLengthDelimited} : int{f.wire_type});
}

// Skips an unknown group whose start tag (field `number`) has been read.
bool SkipGroup(const char** pp, const char* end, uint32_t number) {
  std::vector<uint32_t> open{number};
  const char* p = *pp;
  while (p < end) {
    uint64_t key;
    if (!ReadVarint(&p, end, &key)) return false;
    uint32_t n = static_cast<uint32_t>(key >> 3);
    switch (key & 7) {
      case kVarint: {
        uint64_t v;
        if (!ReadVarint(&p, end, &v)) return false;
        break;
      }
      case kFixed64Wire:
        if (end - p < 8) return false;
        p += 8;
        break;
      case kLengthDelimited: {
        uint64_t len;
        if (!ReadVarint(&p, end, &len) || len > static_cast<uint64_t>(end - p)) return false;
        p += len;
        break;
      }
      case kStartGroup:
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return false;
        open.push_back(n);
        break;
      case kEndGroup:
        if (n != open.back()) return false;
        open.pop_back();
        if (open.empty()) {
          *pp = p;
          return true;
        }
        break;
      case kFixed32Wire:
        if (end - p < 4) return false;
        p += 4;
        break;
      default:
        return false;
    }
  }
  return false;
}

// An integer or boolean map key as text.
void AppendKey(const FieldTable& kf, uint64_t v, Writer* out) {
  switch (kf.kind) {
    case Kind::kInt32: case Kind::kSFixed32: out->Int(static_cast<int32_t>(v)); break;
    case Kind::kSInt32: out->Int(Zigzag32(static_cast<uint32_t>(v))); break;
    case Kind::kUInt32: case Kind::kFixed32: out->Int(static_cast<uint32_t>(v)); break;
    case Kind::kInt64: case Kind::kSFixed64: out->Int(static_cast<int64_t>(v)); break;
    case Kind::kSInt64: out->Int(Zigzag64(v)); break;
    case Kind::kBool: out->Append(v != 0 ? "true" : "false"); break;
    default: out->Int(v); break;
  }
}

void AppendFloatTo(double v, bool single, Writer* out) {
  std::string text;
  AppendFloat(v, single, &text);
  out->Append(text);
}

// A singular field outside any oneof is left out at its default value.
// Bytes and messages count as present even when empty.
inline bool OmittedDefault(const FieldTable& f, const Entry& en) {
  if (f.oneof >= 0) return false;
  switch (f.kind) {
    case Kind::kBytes:
    case Kind::kMessage:
      return false;
    case Kind::kString:
      return en.v == 0;
    case Kind::kFloat: {
      float x;
      uint32_t bits = static_cast<uint32_t>(en.v);
      std::memcpy(&x, &bits, 4);
      return x == 0;
    }
    case Kind::kDouble: {
      double x;
      std::memcpy(&x, &en.v, 8);
      return x == 0;
    }
    case Kind::kInt64: case Kind::kSInt64: case Kind::kSFixed64: case Kind::kUInt64: case Kind::kFixed64:
      return en.v == 0;
    default:  // 32-bit kinds, bool and enumerations read the low 32 bits
      return f.kind == Kind::kBool ? en.v == 0 : static_cast<uint32_t>(en.v) == 0;
  }
}

// Reads the value of a field of wire type `wt` (not a group) at *p.
[[gnu::always_inline]] inline bool ReadValue(int wt, const char** p, const char* end, Entry* e) {
  switch (wt) {
    case kVarint:
      return ReadVarint(p, end, &e->v);
    case kFixed64Wire:
      if (end - *p < 8) return false;
      e->v = LoadFixed64(*p);
      *p += 8;
      return true;
    case kLengthDelimited:
      if (!ReadVarint(p, end, &e->v) || e->v > static_cast<uint64_t>(end - *p)) return false;
      e->p = *p;
      *p += e->v;
      return true;
    case kFixed32Wire:
      if (end - *p < 4) return false;
      e->v = LoadFixed32(*p);
      *p += 4;
      return true;
    default:
      return false;
  }
}

// Reads one field of `wire` at *p: its slot in `t` (-1 when unknown) and
// value. Returns false when the wire does not decode there, or when a known
// field has a wire type it may not have; *packed tells a packed run.
[[gnu::always_inline]] inline bool NextField(const MessageTable& t, const char** p, const char* end, int* slot, Entry* e,
                      bool* packed) {
  uint64_t key;
  if (!ReadVarint(p, end, &key)) return false;
  uint64_t number64 = key >> 3;
  int wt = static_cast<int>(key & 7);
  if (number64 == 0 || number64 > 536870911) return false;
  uint32_t number = static_cast<uint32_t>(number64);
  *slot = t.Slot(number);
  if (wt == kStartGroup) {
    if (*slot >= 0) return false;
    return SkipGroup(p, end, number);
  }
  if (!ReadValue(wt, p, end, e)) return false;
  *packed = false;
  if (*slot < 0) return true;
  const FieldTable& f = t.fields[*slot];
  if (wt != f.wire_type) {
    if (!(f.packable && wt == kLengthDelimited)) return false;
    *packed = true;
  }
  return true;
}

// a == b, for the short texts of type URLs: eight bytes at a time, without
// a library call.
inline bool SameText(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) return a == b;
  uint64_t diff = 0;
  for (size_t i = 0; i + 8 < n; i += 8) diff |= LoadFixed64(a.data() + i) ^ LoadFixed64(b.data() + i);
  return (diff | (LoadFixed64(a.data() + n - 8) ^ LoadFixed64(b.data() + n - 8))) == 0;
}

// The last value of field `number` of `t` in [base, end), if present.
const Entry* Last(const std::vector<Entry>& entries, size_t base, const MessageTable& t, uint32_t number) {
  int slot = t.Slot(number);
  const Entry* last = nullptr;
  for (size_t i = base; i < entries.size(); ++i)
    if (static_cast<int>(entries[i].slot) == slot) last = &entries[i];
  return last;
}

}  // namespace

std::vector<Entry>& Renderer::ThreadEntries() {
  thread_local std::vector<Entry> entries;
  return entries;
}

bool Renderer::BadWire() { return Fail(WireError(std::string(kBadWire))); }

bool Renderer::Deep() {
  if (limit_ < kMaxDepth) shallow_hit_ = true;  // to be walked again on a large stack
  return Fail(WireError(std::string(kTooDeep)));
}

bool Renderer::WrongType(const FieldTable& f, int wt) { return Fail(WireError(WrongWireType(f, wt))); }

bool Renderer::UnknownType(std::string_view name) {
  return Fail(RenderError("unknown message type " + QuoteText(name)));
}

Pass Renderer::MapRun(const MessageTable& t, int slot, const char** pp, const char* end, int depth) {
  const size_t b = entries_.size();
  Entry e{static_cast<uint32_t>(slot), 0, false, nullptr, 0};
  if (!ReadValue(kLengthDelimited, pp, end, &e)) return Pass::kNotTaken;
  entries_.push_back(e);
  // Unknown fields between the entries are skipped; entries of this map
  // after another known field are out of order, and end the one-pass form.
  const char* p = *pp;
  const std::string& tag = t.fields[slot].tag;
  while (p < end) {
    if (tag.size() == 1 && *p == tag[0]) {
      // The next entry, under a one-byte key (read the long way below when
      // it does not decode).
      const char* q = p + 1;
      Entry next{e.slot, 0, false, nullptr, 0};
      if (ReadValue(kLengthDelimited, &q, end, &next)) {
        entries_.push_back(next);
        p = q;
        continue;
      }
    }
    const char* q = p;
    int next_slot;
    Entry next{};
    bool packed;
    if (!NextField(t, &q, end, &next_slot, &next, &packed)) {
      entries_.resize(b);
      return Pass::kNotTaken;
    }
    if (next_slot >= 0 && next_slot != slot) break;
    p = q;
    if (next_slot < 0) continue;
    next.slot = e.slot;
    entries_.push_back(next);
  }
  *pp = p;
  bool first = false;
  bool ok = Map(t.fields[slot], b, entries_.size(), depth, &first, false);
  entries_.resize(b);
  return ok ? Pass::kDone : Pass::kFailed;
}

bool Renderer::SkipField(const MessageTable& t, uint32_t key, const char** p, const char* end) {
  const uint32_t number = key >> 3;
  if (number == 0 || number > 536870911 || t.Slot(number) >= 0) return false;
  if ((key & 7) == kStartGroup) return SkipGroup(p, end, number);
  Entry e;
  return ReadValue(static_cast<int>(key & 7), p, end, &e);
}

void Renderer::TypeMember(std::string_view url) {
  if (url_plain_) {
    // Checked when the URL was resolved: nothing in it needs escaping.
    w_.Append("{\"@type\":\"");
    w_.Append(url);
    w_.Put('"');
    return;
  }
  w_.Append("{\"@type\":");
  AppendJsonString(url, &w_);
}

bool Renderer::Collect(const MessageTable& t, std::string_view wire) {
  const char* p = wire.data();
  const char* end = p + wire.size();
  uint32_t order = 0;
  while (p < end) {
    uint64_t key;
    if (!ReadVarint(&p, end, &key)) return BadWire();
    uint64_t number64 = key >> 3;
    int wt = static_cast<int>(key & 7);
    if (number64 == 0 || number64 > 536870911) return BadWire();
    uint32_t number = static_cast<uint32_t>(number64);
    int slot = t.Slot(number);
    Entry e{0, order++, false, nullptr, 0};
    switch (wt) {
      case kVarint:
        if (!ReadVarint(&p, end, &e.v)) return BadWire();
        break;
      case kFixed64Wire:
        if (end - p < 8) return BadWire();
        e.v = LoadFixed64(p);
        p += 8;
        break;
      case kLengthDelimited:
        if (!ReadVarint(&p, end, &e.v) || e.v > static_cast<uint64_t>(end - p)) {
          return BadWire();
        }
        e.p = p;
        p += e.v;
        break;
      case kFixed32Wire:
        if (end - p < 4) return BadWire();
        e.v = LoadFixed32(p);
        p += 4;
        break;
      case kStartGroup:
        if (slot >= 0) return WrongType(t.fields[slot], wt);
        if (!SkipGroup(&p, end, number)) return BadWire();
        continue;
      default:
        return BadWire();
    }
    if (slot < 0) continue;  // unknown fields are skipped
    const FieldTable& f = t.fields[slot];
    if (wt != f.wire_type) {
      if (!(f.packable && wt == kLengthDelimited)) return WrongType(f, wt);
      e.packed = true;
    }
    e.slot = static_cast<uint32_t>(slot);
    entries_.push_back(e);
  }
  return true;
}

void Renderer::ResolveOneofs(const MessageTable& t, size_t base) {
  // Within a oneof the member seen last wins, and it keeps only what came
  // after the last occurrence of any other member.
  for (int o = 0; o < t.oneof_count; ++o) {
    int64_t last = -1;
    uint32_t winner = 0;
    for (size_t i = base; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (t.fields[e.slot].oneof == o && static_cast<int64_t>(e.order) > last) {
        last = e.order;
        winner = e.slot;
      }
    }
    if (last < 0) continue;
    int64_t cutoff = -1;
    for (size_t i = base; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (t.fields[e.slot].oneof == o && e.slot != winner) cutoff = std::max<int64_t>(cutoff, e.order);
    }
    size_t w = base;
    for (size_t i = base; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      bool drop = t.fields[e.slot].oneof == o && (e.slot != winner || static_cast<int64_t>(e.order) < cutoff);
      if (!drop) entries_[w++] = e;
    }
    entries_.resize(w);
  }
}

bool Renderer::Message(const MessageTable& t, std::string_view wire, int depth, std::string_view type_url,
                         bool with_type) {
  if (depth > limit_) return Deep();
  switch (t.well_known) {
    case WellKnown::kAny: return Any(t, wire, depth);
    case WellKnown::kDuration: return Duration(t, wire, false);
    case WellKnown::kTimestamp: return Duration(t, wire, true);
    case WellKnown::kValue: return ValueKind(t, wire, depth);
    case WellKnown::kNone:
      if (t.render != nullptr && !fast_off_) {
        const size_t start = w_.size();
        if (with_type) TypeMember(type_url);
        switch (t.render(*this, t, wire.data(), wire.data() + wire.size(), depth, with_type)) {
          case Pass::kDone: return true;
          case Pass::kFailed: return false;
          case Pass::kNotTaken: TakeOver(start); break;
        }
      }
      break;
    default: break;
  }
  const size_t base = entries_.size();
  bool s = Collect(t, wire);
  if (!s) {
    entries_.resize(base);
    return s;
  }
  size_t end = entries_.size();
  bool sorted = true;
  for (size_t i = base + 1; i < end; ++i) {
    if (entries_[i].slot < entries_[i - 1].slot) {
      sorted = false;
      break;
    }
  }
  if (!sorted) {
    std::stable_sort(entries_.begin() + static_cast<ptrdiff_t>(base), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  }
  if (t.oneof_count > 0) {
    ResolveOneofs(t, base);
    end = entries_.size();
  }
  // Struct and ListValue are written as their one field's value alone.
  bool bare = t.well_known == WellKnown::kStruct || t.well_known == WellKnown::kListValue;
  bool first = true;
  if (bare) {
    if (base == end) w_.Append(t.well_known == WellKnown::kStruct ? "{}" : "[]");
  } else {
    w_.Put('{');
    if (with_type) {
      w_.Append("\"@type\":");
      AppendJsonString(type_url, &w_);
      first = false;
    }
  }
  for (size_t b = base; b < end && s;) {
    size_t e = b + 1;
    while (e < end && entries_[e].slot == entries_[b].slot) ++e;
    s = Field(t.fields[entries_[b].slot], b, e, depth, &first, bare);
    b = e;
  }
  if (!bare) w_.Put('}');
  entries_.resize(base);
  return s;
}

Entry Renderer::Singular(const FieldTable& f, size_t b, size_t e, std::string* merged) {
  Entry last = entries_[e - 1];
  if (f.kind != Kind::kMessage || e - b == 1) return last;
  for (size_t i = b; i < e; ++i) merged->append(entries_[i].payload());
  last.p = merged->data();
  last.v = merged->size();
  return last;
}

bool Renderer::Field(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare) {
  if (f.is_map) return Map(f, b, e, depth, first, bare);
  if (f.repeated) return Repeated(f, b, e, depth, first, bare);
  if (f.kind == Kind::kMessage && e - b > 1) return Merged(f, b, e, depth, first);
  Entry en = entries_[e - 1];
  if (OmittedDefault(f, en)) return true;
  Separator(first);
  w_.Append(f.member);
  return Element(f, en, depth);
}

bool Renderer::Repeated(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare) {
  size_t mark = w_.size();
  bool was_first = *first;
  if (bare) {
    w_.Put('[');
  } else {
    Separator(first);
    w_.Append(f.member);
    w_.Put('[');
  }
  bool any = false;
  for (size_t i = b; i < e; ++i) {
    Entry en = entries_[i];
    bool s;
    if (en.packed) {
      s = Packed(f, en, depth, &any);
    } else {
      if (any) w_.Put(',');
      any = true;
      s = Element(f, en, depth);
    }
    if (!s) return s;
  }
  if (!any && !bare) {
    w_.Truncate(mark);  // only empty packed runs: no elements, no member
    *first = was_first;
    return true;
  }
  w_.Put(']');
  return true;
}

bool Renderer::Merged(const FieldTable& f, size_t b, size_t e, int depth, bool* first) {
  std::string merged;
  Entry en = Singular(f, b, e, &merged);
  Separator(first);
  w_.Append(f.member);
  return Element(f, en, depth);
}

bool Renderer::Packed(const FieldTable& f, const Entry& e, int depth, bool* any) {
  const char* p = e.p;
  const char* end = p + e.v;
  while (p < end) {
    Entry el{e.slot, e.order, false, nullptr, 0};
    if (f.wire_type == kVarint) {
      if (!ReadVarint(&p, end, &el.v)) return BadWire();
    } else if (f.wire_type == kFixed32Wire) {
      if (end - p < 4) return BadWire();
      el.v = LoadFixed32(p);
      p += 4;
    } else {
      if (end - p < 8) return BadWire();
      el.v = LoadFixed64(p);
      p += 8;
    }
    if (*any) w_.Put(',');
    *any = true;
    bool s = Element(f, el, depth);
    if (!s) return s;
  }
  return true;
}

bool Renderer::Element(const FieldTable& f, const Entry& e, int depth) {
  switch (f.kind) {
    case Kind::kInt32: w_.Int(static_cast<int32_t>(e.v)); break;
    case Kind::kSInt32: w_.Int(Zigzag32(static_cast<uint32_t>(e.v))); break;
    case Kind::kSFixed32: w_.Int(static_cast<int32_t>(static_cast<uint32_t>(e.v))); break;
    case Kind::kUInt32:
    case Kind::kFixed32: w_.Int(static_cast<uint32_t>(e.v)); break;
    case Kind::kInt64:
    case Kind::kSFixed64:
      w_.Put('"');
      w_.Int(static_cast<int64_t>(e.v));
      w_.Put('"');
      break;
    case Kind::kSInt64:
      w_.Put('"');
      w_.Int(Zigzag64(e.v));
      w_.Put('"');
      break;
    case Kind::kUInt64:
    case Kind::kFixed64:
      w_.Put('"');
      w_.Int(e.v);
      w_.Put('"');
      break;
    case Kind::kBool: w_.Append(e.v != 0 ? "true" : "false"); break;
    case Kind::kEnum: {
      int32_t n = static_cast<int32_t>(e.v);
      const std::string* name = f.enumeration->QuotedName(n);
      if (name != nullptr) {
        w_.Append(*name);
      } else {
        w_.Int(n);
      }
      break;
    }
    case Kind::kFloat: {
      float x;
      uint32_t bits = static_cast<uint32_t>(e.v);
      std::memcpy(&x, &bits, 4);
      AppendFloatTo(x, true, &w_);
      break;
    }
    case Kind::kDouble: {
      double x;
      std::memcpy(&x, &e.v, 8);
      AppendFloatTo(x, false, &w_);
      break;
    }
    case Kind::kString: AppendJsonString(e.payload(), &w_); break;
    case Kind::kBytes:
      w_.Put('"');
      {
        std::string_view b = e.payload();
        Base64EncodeTo(b, w_.Reserve(Base64EncodedSize(b.size())));
        w_.Commit(Base64EncodedSize(b.size()));
      }
      w_.Put('"');
      break;
    case Kind::kMessage: return Message(*f.message, e.payload(), depth + 1, {}, false);
  }
  return true;
}

bool Renderer::DefaultElement(const FieldTable& f, int depth) {
  Entry zero{0, 0, false, "", 0};
  return Element(f, zero, depth);
}

// One entry of a map being rendered: its key and value as read.
struct Renderer::MapItem {
  std::string_view text;  // a string key
  uint64_t key = 0;       // a key of another kind, as on the wire
  Entry value{};
  bool has_value = false;
  int32_t merged = -1;  // index of its value merged from several
};

// A map's entries, their order and the values merged from several.
struct Renderer::MapLists {
  std::vector<MapItem> items;
  // Per item (second), in key order once sorted: for a string key its first
  // eight bytes as a big-endian number, which decide most comparisons
  // without touching the text; for other keys the key as an
  // order-preserving unsigned number.
  std::vector<std::pair<uint64_t, uint32_t>> keys;
  std::vector<std::string> merged;
};

namespace {

// The usual entry: the key, then the value, each once and with its own
// wire type.
bool ReadUsualMapEntry(const MessageTable& entry, std::string_view payload, const char* readable, Entry* key,
                       Entry* value) {
  const FieldTable& kf = entry.fields[0];
  const FieldTable& vf = entry.fields[1];
  const char* p = payload.data();
  const char* end = p + payload.size();
  if (p == end || *p != kf.tag[0]) return false;
  ++p;
  if (!ReadValue(kf.wire_type, &p, end, key) || p == end || *p != vf.tag[0]) return false;
  ++p;
  if (vf.wire_type == kVarint) return ReadVarintIn(&p, end, readable, &value->v) && p == end;
  return ReadValue(vf.wire_type, &p, end, value) && p == end;
}

// The sort key of a map key (MapLists::keys).
uint64_t MapSortKey(Kind kind, std::string_view text, uint64_t v) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  switch (kind) {
    case Kind::kString: {
      if (text.size() >= 8) return __builtin_bswap64(LoadFixed64(text.data()));
      uint64_t x = 0;
      for (size_t j = 0; j < text.size(); ++j) x |= uint64_t{static_cast<unsigned char>(text[j])} << (56 - 8 * j);
      return x;
    }
    case Kind::kInt32: case Kind::kSFixed32: return static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)}) ^ kSign;
    case Kind::kSInt32: return static_cast<uint64_t>(int64_t{Zigzag32(static_cast<uint32_t>(v))}) ^ kSign;
    case Kind::kUInt32: case Kind::kFixed32: return static_cast<uint32_t>(v);
    case Kind::kInt64: case Kind::kSFixed64: return v ^ kSign;
    case Kind::kSInt64: return static_cast<uint64_t>(Zigzag64(v)) ^ kSign;
    case Kind::kBool: return v != 0;
    default: return v;
  }
}

// Kinds whose values WriteNumber writes.
bool IsNumber(Kind k) {
  switch (k) {
    case Kind::kEnum: case Kind::kFloat: case Kind::kDouble: case Kind::kString: case Kind::kBytes:
    case Kind::kMessage:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool Renderer::Map(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare) {
  // The lists of the outermost map are kept per thread and reused; a map in
  // a map's value has lists of its own.
  thread_local MapLists kept;
  thread_local bool kept_in_use = false;
  std::unique_ptr<MapLists> own;
  MapLists* lists = &kept;
  if (kept_in_use) {
    own = std::make_unique<MapLists>();
    lists = own.get();
  }
  struct Release {
    bool* in_use;
    ~Release() {
      if (in_use != nullptr) *in_use = false;
    }
  } release{own != nullptr ? nullptr : &kept_in_use};
  kept_in_use = true;
  lists->items.clear();
  lists->keys.clear();
  lists->merged.clear();
  if (!GatherMap(f, b, e, lists)) return false;
  SortMap(f.message->fields[0].kind, lists);
  return WriteMap(f, *lists, depth, first, bare);
}

bool Renderer::GatherMap(const FieldTable& f, size_t b, size_t e, MapLists* lists) {
  const MessageTable& entry = *f.message;
  const bool string_key = entry.fields[0].kind == Kind::kString;
  lists->items.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    const std::string_view payload = entries_[i].payload();
    MapItem& item = lists->items.emplace_back();
    Entry key{};
    if (ReadUsualMapEntry(entry, payload, ReadableEnd(payload), &key, &item.value)) {
      item.has_value = true;
    } else if (!CollectMapEntry(entry, payload, &key, &item, lists)) {
      return false;
    }
    if (string_key) {
      item.text = key.p != nullptr ? key.payload() : std::string_view();
    } else {
      item.key = key.v;
    }
  }
  return true;
}

bool Renderer::CollectMapEntry(const MessageTable& entry, std::string_view payload, Entry* key, MapItem* item,
                               MapLists* lists) {
  const size_t base = entries_.size();
  if (!Collect(entry, payload)) {
    entries_.resize(base);
    return false;
  }
  // The last key and value count; several values of a message are merged.
  size_t values = 0;
  for (size_t j = base; j < entries_.size(); ++j) {
    if (entries_[j].slot == 0) {
      *key = entries_[j];
    } else {
      item->has_value = true;
      item->value = entries_[j];
      ++values;
    }
  }
  if (values > 1 && entry.fields[1].kind == Kind::kMessage) {
    std::string& merged = lists->merged.emplace_back();
    for (size_t j = base; j < entries_.size(); ++j)
      if (entries_[j].slot == 1) merged.append(entries_[j].payload());
    item->merged = static_cast<int32_t>(lists->merged.size() - 1);
  }
  entries_.resize(base);
  return true;
}

void Renderer::SortMap(Kind key_kind, MapLists* lists) {
  const std::vector<MapItem>& items = lists->items;
  std::vector<std::pair<uint64_t, uint32_t>>& keys = lists->keys;
  keys.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    keys[i] = {MapSortKey(key_kind, items[i].text, items[i].key), static_cast<uint32_t>(i)};
  // Ascending keys; for equal keys, wire order (the later one is written).
  auto less = [&items](const std::pair<uint64_t, uint32_t>& x, const std::pair<uint64_t, uint32_t>& y) {
    if (x.first != y.first) return x.first < y.first;
    int c = items[x.second].text.compare(items[y.second].text);
    if (c != 0) return c < 0;
    return x.second < y.second;
  };
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!less(keys[i - 1], keys[i])) {
      std::sort(keys.begin(), keys.end(), less);
      return;
    }
  }
}

bool Renderer::WriteMap(const FieldTable& f, const MapLists& lists, int depth, bool* first, bool bare) {
  const FieldTable& kf = f.message->fields[0];
  const FieldTable& vf = f.message->fields[1];
  if (!bare) {
    Separator(first);
    w_.Append(f.member);
  }
  w_.Put('{');
  const auto& keys = lists.keys;
  bool any = false;
  for (size_t k = 0; k < keys.size(); ++k) {
    const MapItem& item = lists.items[keys[k].second];
    if (k + 1 < keys.size() && keys[k + 1].first == keys[k].first &&
        lists.items[keys[k + 1].second].text == item.text) {
      continue;  // a later entry has this key
    }
    if (!WriteMapItem(kf, vf, item, lists, depth, !any)) return false;
    any = true;
  }
  w_.Put('}');
  return true;
}

bool Renderer::WriteMapItem(const FieldTable& kf, const FieldTable& vf, const MapItem& item, const MapLists& lists,
                            int depth, bool first) {
  // The usual item, a plain string key and a number, in one stretch.
  const std::string_view text = item.text;
  char* w = w_.Reserve(text.size() + 32);
  if (!first) *w++ = ',';
  if (kf.kind == Kind::kString && CopyPlain(text, w + 1) == text.size()) {
    *w = '"';
    w += text.size() + 1;
    *w++ = '"';
    *w++ = ':';
    if (item.has_value && item.merged < 0 && IsNumber(vf.kind)) {
      w_.CommitTo(WriteNumber(w, vf.kind, item.value.v));
      return true;
    }
    w_.CommitTo(w);
  } else {
    w_.CommitTo(w);
    if (kf.kind == Kind::kString) {
      AppendJsonString(text, &w_);
    } else {
      w_.Put('"');
      AppendKey(kf, item.key, &w_);
      w_.Put('"');
    }
    w_.Put(':');
  }
  if (item.merged >= 0) {
    Entry m = item.value;
    m.p = lists.merged[static_cast<size_t>(item.merged)].data();
    m.v = lists.merged[static_cast<size_t>(item.merged)].size();
    return Element(vf, m, depth);
  }
  if (!item.has_value) return DefaultElement(vf, depth);
  return Element(vf, item.value, depth);
}

bool Renderer::Any(const MessageTable& t, std::string_view wire, int depth) {
  if (!fast_off_) {
    // The usual form: the two fields read straight off the wire.
    std::string_view url, value;
    const char* p = wire.data();
    const char* end = p + wire.size();
    bool read = true;
    while (p < end && read) {
      int slot;
      Entry e{};
      bool packed;
      read = NextField(t, &p, end, &slot, &e, &packed);
      if (read && slot >= 0) (t.fields[slot].number == 1 ? url : value) = e.payload();
    }
    if (read) return AnyParts(url, value, depth);
  }
  const size_t base = entries_.size();
  bool s = Collect(t, wire);
  std::string_view url, value;
  if (s) {
    if (const Entry* e = Last(entries_, base, t, 1)) url = e->payload();
    if (const Entry* e = Last(entries_, base, t, 2)) value = e->payload();
  }
  entries_.resize(base);
  if (!s) return s;
  return AnyParts(url, value, depth);
}

const Renderer::ResolvedUrl* Renderer::Resolved(std::string_view url) {
  if (SameText(resolved_[last_resolved_].url, url)) return &resolved_[last_resolved_];
  for (unsigned i = 0; i < std::size(resolved_); ++i) {
    if (resolved_[i].packed != nullptr && SameText(resolved_[i].url, url)) {
      last_resolved_ = i;
      return &resolved_[i];
    }
  }
  return nullptr;
}

bool Renderer::AnyValue(const MessageTable& t, std::string_view wire, int depth) {
  const char* p = wire.data();
  const char* end = p + wire.size();
  std::string_view url, value;
  Entry e{};
  // The usual form: the type URL, then the value, each once.
  if (!fast_off_ && depth < limit_ && p < end && *p == '\x0a' && ReadValue(kLengthDelimited, &++p, end, &e) &&
      (url = e.payload(), p == end || (*p == '\x12' && ReadValue(kLengthDelimited, &++p, end, &e) && p == end &&
                                       (value = e.payload(), true)))) {
    const ResolvedUrl* resolved = Resolved(url);
    if (resolved != nullptr && resolved->plain && resolved->packed->render != nullptr) {
      const MessageTable& packed = *resolved->packed;
      const size_t start = w_.size();
      url_plain_ = true;
      TypeMember(url);
      switch (packed.render(*this, packed, value.data(), value.data() + value.size(), depth + 1, true)) {
        case Pass::kDone: return true;
        case Pass::kFailed: return AnyFailed(packed, value, depth);
        case Pass::kNotTaken: TakeOver(start); break;
      }
    }
  }
  return Message(t, wire, depth, {}, false);
}

bool Renderer::AnyParts(std::string_view url, std::string_view value, int depth) {
  // Replies pack the same few types over and over: on the one-pass path,
  // where every URL points into the reply, the last few look-ups are kept.
  const MessageTable* packed = nullptr;
  url_plain_ = false;
  if (!fast_off_) {
    if (const ResolvedUrl* resolved = Resolved(url)) {
      packed = resolved->packed;
      url_plain_ = resolved->plain;
    }
  }
  if (packed == nullptr) {
    size_t slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    packed = schema_->Resolve(name);
    if (packed == nullptr) return UnknownType(name);
    if (!fast_off_) {
      last_resolved_ = next_resolved_++ % std::size(resolved_);
      resolved_[last_resolved_] = {url, packed, NeedsNoEscape(url)};
      url_plain_ = resolved_[last_resolved_].plain;
    }
  }
  bool ok;
  if (packed->well_known != WellKnown::kNone) {
    w_.Append("{\"@type\":");
    AppendJsonString(url, &w_);
    w_.Append(",\"value\":");
    ok = Message(*packed, value, depth + 1, {}, false);
    w_.Put('}');
  } else {
    ok = Message(*packed, value, depth + 1, url, true);
  }
  if (ok) return true;
  return AnyFailed(*packed, value, depth);
}

bool Renderer::AnyFailed(const MessageTable& packed, std::string_view value, int depth) {
  // The value is decoded as a whole before anything is rendered, so a decode
  // error anywhere in it is the one reported; here it is a rendering error.
  if (!IsWire(error_)) {
    RenderStatus first = std::move(error_);
    if (Validate(packed, value, depth + 1)) error_ = std::move(first);
  }
  if (IsWire(error_)) error_ = RenderError(error_.message());
  return false;
}

namespace {

// "." and 3, 6 or 9 digits of `frac` nanoseconds: the fewest that show it.
char* WriteFraction(uint32_t frac, char* w) {
  *w++ = '.';
  int digits = frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
  uint32_t f = digits == 3 ? frac / 1000000 : digits == 6 ? frac / 1000 : frac;
  for (int i = digits - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  return w + digits;
}

// A Duration's text (at most 40 bytes): the seconds, exact from the integers
// (seconds and nanos may even differ in sign), a fraction and "s".
char* WriteDurationText(int64_t seconds, int32_t nanos, char* w) {
  __int128 total = static_cast<__int128>(seconds) * 1000000000 + nanos;
  bool negative = total < 0;
  unsigned __int128 a = negative ? static_cast<unsigned __int128>(-total) : static_cast<unsigned __int128>(total);
  if (negative) *w++ = '-';
  w = std::to_chars(w, w + 24, static_cast<uint64_t>(a / 1000000000)).ptr;
  w = WriteFraction(static_cast<uint32_t>(a % 1000000000), w);
  *w++ = 's';
  return w;
}

// A Timestamp's text (at most 64 bytes): the UTC date and time, nanos
// carried into the seconds first, a fraction and "Z".
char* WriteTimestampText(int64_t seconds, int32_t nanos, char* w) {
  int64_t carry = nanos / 1000000000;
  int64_t ns = nanos % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --carry;
  }
  __int128 secs = static_cast<__int128>(seconds) + carry;
  __int128 days = secs / 86400;
  __int128 rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  __int128 z = days + 719468;
  __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = static_cast<int64_t>(z - era * 146097);
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  __int128 year = static_cast<__int128>(yoe) + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  int64_t y = static_cast<int64_t>(year);
  if (y < 0) {
    *w++ = '-';
    y = -y;
  }
  char digits[24];
  char* d_end = std::to_chars(digits, digits + sizeof digits, y).ptr;
  for (ptrdiff_t pad = 4 - (d_end - digits); pad > 0; --pad) *w++ = '0';
  for (char* c = digits; c < d_end; ++c) *w++ = *c;
  auto two = [&w](int64_t v) {
    *w++ = static_cast<char>('0' + v / 10);
    *w++ = static_cast<char>('0' + v % 10);
  };
  int64_t r = static_cast<int64_t>(rem);
  *w++ = '-';
  two(month);
  *w++ = '-';
  two(day);
  *w++ = 'T';
  two(r / 3600);
  *w++ = ':';
  two(r / 60 % 60);
  *w++ = ':';
  two(r % 60);
  w = WriteFraction(static_cast<uint32_t>(ns), w);
  *w++ = 'Z';
  return w;
}

}  // namespace

bool Renderer::Duration(const MessageTable& t, std::string_view wire, bool timestamp) {
  const size_t base = entries_.size();
  bool s = Collect(t, wire);
  int64_t seconds = 0;
  int32_t nanos = 0;
  if (s) {
    if (const Entry* e = Last(entries_, base, t, 1)) seconds = static_cast<int64_t>(e->v);
    if (const Entry* e = Last(entries_, base, t, 2)) nanos = static_cast<int32_t>(e->v);
  }
  entries_.resize(base);
  if (!s) return s;
  char* w = w_.Reserve(72);
  *w++ = '"';
  w = timestamp ? WriteTimestampText(seconds, nanos, w) : WriteDurationText(seconds, nanos, w);
  *w++ = '"';
  w_.CommitTo(w);
  return true;
}

bool Renderer::ValueKind(const MessageTable& t, std::string_view wire, int depth) {
  const size_t base = entries_.size();
  bool s = Collect(t, wire);
  if (!s) {
    entries_.resize(base);
    return s;
  }
  ResolveOneofs(t, base);
  if (entries_.size() == base) {
    return Fail(RenderError("nil Value"));
  }
  const FieldTable& f = t.fields[entries_[base].slot];
  std::string merged;
  Entry e = Singular(f, base, entries_.size(), &merged);
  entries_.resize(base);
  if (f.number == 1) {  // null_value
    w_.Append("null");
    return true;
  }
  return Element(f, e, depth);
}

bool Renderer::Validate(const MessageTable& t, std::string_view wire, int depth) {
  if (depth > limit_) return Deep();
  const size_t base = entries_.size();
  bool s = Collect(t, wire);
  for (size_t i = base; s && i < entries_.size(); ++i) {
    Entry e = entries_[i];
    const FieldTable& f = t.fields[e.slot];
    if (e.packed) {
      const char* p = e.p;
      const char* end = p + e.v;
      if (f.wire_type == kVarint) {
        uint64_t v;
        while (p < end && s)
          if (!ReadVarint(&p, end, &v)) s = BadWire();
      } else if (e.v % (f.wire_type == kFixed32Wire ? 4 : 8) != 0) {
        s = BadWire();
      }
    } else if (f.kind == Kind::kMessage) {
      s = Validate(*f.message, e.payload(), depth + 1);
    }
  }
  entries_.resize(base);
  return s;
}

namespace {

// The error of a failed walk.
RenderStatus WalkError(Renderer& r, const MessageTable& t, std::string_view wire, bool* shallow_hit) {
  RenderStatus s = r.TakeError();
  // The reply is decoded as a whole first: a decode error anywhere wins.
  if (!IsWire(s) && !r.Validate(t, wire, 0)) s = r.TakeError();
  *shallow_hit = r.shallow_hit();
  return s;
}

// One walk of a reply, nesting limited to `limit`, by the generated
// renderers and the general walk, or by the general walk alone. Sets
// *shallow_hit when the limit stopped it short of kMaxDepth.
RenderStatus RenderWalk(const MessageTable& t, std::string_view wire, std::string* out, bool overwrite, int limit,
                        bool general_only, bool* shallow_hit) {
  Schema& schema = Schema::Default();
  size_t mark = overwrite ? 0 : out->size();
  Renderer fast = overwrite ? Renderer(&schema, out, Writer::Overwrite{}) : Renderer(&schema, out);
  fast.set_limit(limit);
  // The walk on the large stack keeps to the general path, whose frames that
  // stack is sized for.
  if (general_only || limit > kShallowDepth) fast.set_general_only();
  const bool redo = !fast.general_only();
  fast.set_wire(wire);
  bool ok = fast.Message(t, wire, 0, {}, false);
  fast.Finish();
  if (ok) return RenderStatus();
  out->resize(mark);
  // A failure is reported as the general walk finds it.
  if (!redo) return WalkError(fast, t, wire, shallow_hit);
  Renderer r(&schema, out);
  r.set_limit(limit);
  r.set_general_only();
  r.set_wire(wire);
  ok = r.Message(t, wire, 0, {}, false);
  r.Finish();
  if (ok) return RenderStatus();  // cannot happen: the same walk failed above
  out->resize(mark);
  return WalkError(r, t, wire, shallow_hit);
}

}  // namespace

void Init() { Schema::Default(); }

namespace {

RenderStatus RenderReply(const google::protobuf::Descriptor* descriptor, std::string_view wire, std::string* out,
                         bool overwrite, bool general_only = false) {
  const MessageTable* t = Schema::Default().Table(descriptor);
  // Room for the usual text: JSON runs to a little over twice the wire size.
  out->reserve((overwrite ? 0 : out->size()) + wire.size() * 3 + 64);
  bool shallow_hit = false;
  RenderStatus s = RenderWalk(*t, wire, out, overwrite, kShallowDepth, general_only, &shallow_hit);
  if (!shallow_hit) return s;
  bool deep_hit = false;
  if (!RunOnLargeStack([&] { s = RenderWalk(*t, wire, out, overwrite, kMaxDepth, true, &deep_hit); })) {
    return WireError(std::string(kTooDeep));
  }
  return s;
}

}  // namespace

RenderStatus RenderByGeneralWalk(const google::protobuf::Descriptor* descriptor, std::string_view wire,
                                 std::string* out) {
  return RenderReply(descriptor, wire, out, false, true);
}

RenderStatus RenderTo(const google::protobuf::Descriptor* descriptor, std::string_view wire, std::string* out) {
  return RenderReply(descriptor, wire, out, false);
}

RenderStatus RenderInto(const google::protobuf::Descriptor* descriptor, std::string_view wire, std::string* room) {
  return RenderReply(descriptor, wire, room, true);
}

StatusOr<std::string> Render(const google::protobuf::Descriptor* descriptor, std::string_view wire) {
  std::string out;
  RenderStatus s = RenderTo(descriptor, wire, &out);
  if (!s.ok()) return s.ToStatus();
  return out;
}

StatusOr<std::string> Render(const google::protobuf::Message& message) {
  std::string wire;
  message.SerializeToString(&wire);
  return Render(message.GetDescriptor(), wire);
}

namespace {

StatusOr<std::string> ErrorBodyWalk(std::string_view message, int32_t code, const std::vector<StatusDetail>& details,
                                    std::vector<std::string>* dropped, int limit, bool* shallow_hit) {
  Schema& schema = Schema::Default();
  std::string out;
  out.reserve(64 + message.size());
  out.push_back('{');
  bool first = true;
  if (!message.empty()) {
    out.append("\"error\":");
    AppendJsonString(message, &out);
    first = false;
  }
  if (code != 0) {
    if (!first) out.push_back(',');
    out.append("\"code\":");
    AppendInt(&out, code);
    first = false;
  }
  bool any = false;
  Renderer r(&schema, &out);
  r.set_limit(limit);
  r.set_general_only();  // rare, and its failures are reported as they come
  Writer& w = r.out();
  for (const StatusDetail& d : details) {
    size_t slash = d.type_url.rfind('/');
    if (slash == std::string::npos) continue;  // a detail's type URL must have a prefix
    const MessageTable* t = schema.Resolve(std::string_view(d.type_url).substr(slash + 1));
    if (t == nullptr) continue;
    if (!r.Validate(*t, d.value, 1)) {
      if (r.shallow_hit()) {
        r.Finish();
        *shallow_hit = true;
        return r.TakeError().ToStatus();
      }
      if (dropped != nullptr) dropped->push_back(r.TakeError().message());
      continue;
    }
    size_t mark = w.size();
    if (!any) {
      if (!first) w.Put(',');
      w.Append("\"details\":[");
    } else {
      w.Put(',');
    }
    // Packed again under the standard prefix.
    std::string url = "type.googleapis.com/" + t->full_name;
    if (!r.AnyParts(url, d.value, 1)) {
      w.Truncate(mark);
      r.Finish();
      *shallow_hit = r.shallow_hit();
      return r.TakeError().ToStatus();
    }
    any = true;
  }
  if (any) w.Put(']');
  w.Put('}');
  r.Finish();
  return out;
}

}  // namespace

StatusOr<std::string> RenderErrorBody(std::string_view message, int32_t code,
                                      const std::vector<StatusDetail>& details,
                                      std::vector<std::string>* dropped) {
  bool shallow_hit = false;
  std::vector<std::string> first_dropped;
  StatusOr<std::string> body = ErrorBodyWalk(message, code, details, &first_dropped, kShallowDepth, &shallow_hit);
  if (shallow_hit) {
    first_dropped.clear();
    bool deep_hit = false;
    if (!RunOnLargeStack([&] {
          body = ErrorBodyWalk(message, code, details, &first_dropped, kMaxDepth, &deep_hit);
        })) {
      return WireError(std::string(kTooDeep)).ToStatus();
    }
  }
  if (dropped != nullptr) dropped->insert(dropped->end(), first_dropped.begin(), first_dropped.end());
  return body;
}

}  // namespace kova::json
