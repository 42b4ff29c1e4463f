// Rendering from the wire form. A reply takes one walk, sometimes two, and a
// check after a failure:
//   - the one-pass walk (FastMessage) always runs first. It reads each
//     message in the order encoders write (fields in declaration order, each
//     singular field once, at most one member of each oneof, a map's entries
//     in one run) and writes as it reads;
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

#include <google/protobuf/any.pb.h>

#include "base/base64.h"
#include "base/text.h"
#include "json/internal.h"
#include "json/large_stack.h"
#include "json/json.h"
#include "json/scanner.h"
#include "json/schema.h"

namespace kova::json {

namespace {

constexpr std::string_view kBadWire = "proto: cannot parse invalid wire-format data";
constexpr std::string_view kTooDeep = "proto: exceeded maximum nesting depth";

struct Entry {
  uint32_t slot;
  uint32_t order;   // position among the message's fields on the wire
  bool packed;      // a packed run of numeric elements
  const char* p;    // payload of a length-delimited field
  uint64_t v;       // varint or fixed value; payload length
  std::string_view payload() const { return std::string_view(p, static_cast<size_t>(v)); }
};

inline bool IsWire(const RenderStatus& s) { return s.kind() == RenderStatus::kUndecodable; }

std::string WrongWireType(const FieldTable& f, int wt) {
  return "proto: field " + f.full_name + " has wire type " + std::to_string(wt) + ", want " +
         std::to_string(f.packable ? int{kLengthDelimited} : int{f.wire_type});
}

inline int32_t Zigzag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
inline int64_t Zigzag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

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

// One entry of a map field being rendered.
struct MapItem {
  bool has_key = false, has_value = false;
  Entry key{}, value{};
  size_t merged = 0;  // 1 + index into merged values, or 0
  size_t order = 0;
  std::string_view text;  // the sort key
  uint64_t number = 0;
};

// Sort key of a map entry: the first eight bytes of the text as a big-endian
// number decide most comparisons without touching the text.
struct MapKey {
  uint64_t prefix, number;
  uint32_t order;
};

std::vector<Entry>& ThreadEntries() {
  thread_local std::vector<Entry> entries;
  return entries;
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

// Writes the member of `f` at `w`, with a comma before it unless it is the
// first of its object; returns the end. REQUIRES: room for 33 bytes more
// than the member.
[[gnu::always_inline]] inline char* Lead(char* w, const FieldTable& f, bool first) {
  if (f.lead_size != 0) [[likely]] {
    // Two fixed copies of 16 bytes: the table pads the member for them.
    std::memcpy(w, f.lead + first, 16);
    std::memcpy(w + 16, f.lead + first + 16, 16);
    return w + f.lead_size - first;
  }
  if (!first) *w++ = ',';
  std::memcpy(w, f.member.data(), f.member.size());
  return w + f.member.size();
}

[[gnu::always_inline]] inline char* Signed(char* w, int64_t v) {
  if (v < 0) {
    *w++ = '-';
    return w + WriteDecimal(w, uint64_t{0} - static_cast<uint64_t>(v));
  }
  return w + WriteDecimal(w, static_cast<uint64_t>(v));
}

// An integer or boolean value of kind `k` at `w` (at most 22 bytes); returns
// the end.
[[gnu::always_inline]] inline char* Number(char* w, Kind k, uint64_t v) {
  switch (k) {
    case Kind::kInt32: case Kind::kSFixed32: return Signed(w, static_cast<int32_t>(v));
    case Kind::kSInt32: return Signed(w, Zigzag32(static_cast<uint32_t>(v)));
    case Kind::kUInt32: case Kind::kFixed32: return w + WriteDecimal(w, static_cast<uint32_t>(v));
    case Kind::kBool:
      std::memcpy(w, v != 0 ? "true " : "false", 5);
      return w + (v != 0 ? 4 : 5);
    default: break;
  }
  *w++ = '"';
  switch (k) {
    case Kind::kInt64: case Kind::kSFixed64: w = Signed(w, static_cast<int64_t>(v)); break;
    case Kind::kSInt64: w = Signed(w, Zigzag64(v)); break;
    default: w += WriteDecimal(w, v); break;
  }
  *w++ = '"';
  return w;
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

class Renderer {
 public:
  Renderer(Schema* schema, std::string* out) : schema_(schema), w_(out), out_(&w_) {}
  Renderer(Schema* schema, std::string* room, Writer::Overwrite o)
      : schema_(schema), w_(room, o), out_(&w_) {}
  ~Renderer() { entries_.resize(entries_base_); }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;
  Writer& writer() { return w_; }
  // Walks nesting up to `limit`; a walk stopped by a limit below kMaxDepth
  // must be repeated with the full one (shallow_hit()).
  void set_limit(int limit) { limit_ = limit; }
  // Renders with the general path alone.
  void set_general_only() { fast_off_ = true; }
  // The walk failed on the one-pass path: do it again with the general one.
  bool redo_general() const { return redo_general_; }
  bool shallow_hit() const { return shallow_hit_; }
  void Finish() { w_.Finish(); }

  // Each step returns false on failure, with the failure in error().
  bool Message(const MessageTable& t, std::string_view wire, int depth, std::string_view type_url,
               bool with_type);
  // Checks the wire form of `wire` as `t`, everything but the content of Any
  // values. Writes nothing.
  bool Validate(const MessageTable& t, std::string_view wire, int depth);
  // An Any given by its type URL and value.
  bool AnyParts(std::string_view url, std::string_view value, int depth);
  const RenderStatus& error() const { return error_; }
  [[gnu::noinline]] bool AnyFailed(const MessageTable& packed, std::string_view value, int depth);
  RenderStatus TakeError() { return std::move(error_); }

 private:
  bool Collect(const MessageTable& t, std::string_view wire);
  // Messages whose fields arrive in declaration order, each singular field
  // once, no map and at most one member of each oneof (what encoders write)
  // are rendered in one pass over the wire, without collecting. Anything
  // else is handed to the general path: a message found out of order there
  // is rendered again by it (and so is the rest of the walk, which bounds the
  // work wasted), and any failure has the whole walk done again by the
  // general path alone, so that errors come out exactly as it finds them.
  enum class Pass { kNotTaken, kDone, kFailed };
  Pass FastMessage(const MessageTable& t, std::string_view wire, int depth, std::string_view type_url,
                   bool with_type);
  // "{" and the "@type" member of a packed message.
  void TypeMember(std::string_view url);
  // The member and "[" of a list.
  void OpenList(const FieldTable& f, bool* first);
  void ResolveOneofs(const MessageTable& t, size_t base);
  bool Field(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare);
  bool Element(const FieldTable& f, const Entry& e, int depth);
  [[gnu::noinline]] bool DefaultElement(const FieldTable& f, int depth);
  [[gnu::noinline]] bool Repeated(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare);
  [[gnu::noinline]] bool Merged(const FieldTable& f, size_t b, size_t e, int depth, bool* first);
  [[gnu::noinline]] bool Packed(const FieldTable& f, const Entry& e, int depth, bool* any);
  [[gnu::noinline]] bool Map(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare);
  bool Any(const MessageTable& t, std::string_view wire, int depth);
  [[gnu::noinline]] bool Duration(const MessageTable& t, std::string_view wire, bool timestamp);
  bool ValueKind(const MessageTable& t, std::string_view wire, int depth);
  void Separator(bool* first) {
    if (!*first) out_->Put(',');
    *first = false;
  }
  // The last entry in [b, e), or the merged payload of all of them for a
  // message field.
  Entry Singular(const FieldTable& f, size_t b, size_t e, std::string* merged);

  // Failures are built out of line so that the recursive steps keep small
  // stack frames: nesting may go 10,000 levels deep.
  [[gnu::noinline, gnu::cold]] bool Fail(RenderStatus s) {
    error_ = std::move(s);
    return false;
  }
  [[gnu::noinline, gnu::cold]] bool BadWire() { return Fail(WireError(std::string(kBadWire))); }
  [[gnu::noinline, gnu::cold]] bool Deep() {
    if (limit_ < kMaxDepth) shallow_hit_ = true;  // to be walked again on a large stack
    return Fail(WireError(std::string(kTooDeep)));
  }
  [[gnu::noinline, gnu::cold]] bool WrongType(const FieldTable& f, int wt) {
    return Fail(WireError(WrongWireType(f, wt)));
  }
  [[gnu::noinline, gnu::cold]] bool UnknownType(std::string_view name) {
    return Fail(RenderError("unknown message type " + QuoteText(name)));
  }

  Schema* schema_;
  Writer w_;
  Writer* out_;
  // Collected fields of the messages being walked, used as a stack. It lives
  // with the thread so that its room is reused from one rendering to the next.
  std::vector<Entry>& entries_ = ThreadEntries();
  const size_t entries_base_ = entries_.size();
  RenderStatus error_;
  int limit_ = kShallowDepth;
  bool shallow_hit_ = false;
  bool fast_off_ = false;
  bool redo_general_ = false;
  // Type URLs resolved lately (they point into the wire being rendered).
  struct ResolvedUrl {
    std::string_view url;
    const MessageTable* packed = nullptr;
    bool plain = false;  // written as it is between quotes
  };
  ResolvedUrl resolved_[8];
  unsigned next_resolved_ = 0, last_resolved_ = 0;
  // The type URL about to be written by FastMessage needs no escaping.
  bool url_plain_ = false;
};

Renderer::Pass Renderer::FastMessage(const MessageTable& t, std::string_view wire, int depth,
                                     std::string_view type_url, bool with_type) {
  if (fast_off_) return Pass::kNotTaken;
  const size_t start = out_->size();
  bool first = true;
  if (with_type) {
    TypeMember(type_url);
    first = false;
  } else {
    out_->Put('{');
  }
  // The repeated field whose list is open, where it began, and whether it
  // holds an element yet (a list of empty packed runs is left out).
  int open = -1;
  size_t mark = 0;
  bool was_first = false, any = false;
  auto close = [&] {
    if (any) {
      out_->Put(']');
    } else {
      out_->Truncate(mark);
      first = was_first;
    }
  };
  int last = -1;
  uint64_t oneofs = 0;
  const char* p = wire.data();
  const char* end = p + wire.size();
  bool general = false;
  while (p < end) {
    int slot;
    Entry e{};
    bool packed;
    // The usual key is one byte that names a field with its own wire type.
    const int quick = static_cast<unsigned char>(*p) < 128 ? t.by_key[static_cast<unsigned char>(*p)] : -1;
    if (quick >= 0) {
      ++p;
      packed = quick >= MessageTable::kPackedKey;
      slot = packed ? quick - MessageTable::kPackedKey : quick;
      if (!ReadValue(packed ? int{kLengthDelimited} : int{t.fields[slot].wire_type}, &p, end, &e)) {
        general = true;
        break;
      }
    } else if (!NextField(t, &p, end, &slot, &e, &packed)) {
      general = true;
      break;
    }
    if (slot < 0) continue;
    const FieldTable& f = t.fields[slot];
    if (slot < last || (slot == last && !f.repeated)) {
      general = true;
      break;
    }
    if (f.oneof >= 0) {
      uint64_t bit = f.oneof < 64 ? uint64_t{1} << f.oneof : 0;
      if (bit == 0 || (oneofs & bit)) {
        general = true;
        break;
      }
      oneofs |= bit;
    }
    last = slot;
    e.slot = static_cast<uint32_t>(slot);
    if (open >= 0 && slot != open) {
      close();
      open = -1;
    }
    if (f.is_map) {
      // A map's entries come in one run: gathered, then written in key
      // order as the general path writes them. Entries of this map after
      // another field are out of order and end the one-pass form above.
      const size_t b = entries_.size();
      entries_.push_back(e);
      bool bad = false;
      while (p < end) {
        const char* q = p;
        int next_slot;
        Entry next{};
        bool next_packed;
        if (!NextField(t, &q, end, &next_slot, &next, &next_packed)) {
          bad = true;
          break;
        }
        if (next_slot >= 0 && next_slot != slot) break;
        p = q;
        if (next_slot < 0) continue;  // unknown fields are skipped
        next.slot = e.slot;
        entries_.push_back(next);
      }
      if (bad) {
        entries_.resize(b);
        general = true;
        break;
      }
      bool ok = Map(f, b, entries_.size(), depth, &first, false);
      entries_.resize(b);
      if (!ok) {
        redo_general_ = true;
        return Pass::kFailed;
      }
      continue;
    }
    if (packed) {
      if (open < 0) {
        mark = out_->size();
        was_first = first;
        OpenList(f, &first);
        any = false;
        open = slot;
      }
      if (!Packed(f, e, depth, &any)) {
        redo_general_ = true;
        return Pass::kFailed;
      }
      continue;
    }
    if (!f.repeated && OmittedDefault(f, e)) continue;
    // What goes before the value (the member, "[" opening a list, or the
    // comma between elements) and the usual values are written in one
    // stretch of room: member and bracket at most 33 bytes beyond the
    // member's own length, a number at most 22, bytes their base64 and
    // quotes.
    size_t room = f.member.size() + 64;
    if (f.kind == Kind::kBytes) room += Base64EncodedSize(e.v);
    char* w = out_->Reserve(room);
    if (!f.repeated) {
      w = Lead(w, f, first);
      first = false;
    } else if (open < 0) {
      mark = out_->size();
      was_first = first;
      w = Lead(w, f, first);
      *w++ = '[';
      first = false;
      any = true;
      open = slot;
    } else {
      if (any) *w++ = ',';
      any = true;
    }
    switch (f.kind) {
      case Kind::kBytes: {
        size_t n = Base64EncodedSize(e.v);
        *w++ = '"';
        Base64EncodeTo(e.payload(), w);
        w += n;
        *w++ = '"';
        out_->CommitTo(w);
        break;
      }
      case Kind::kString: case Kind::kEnum: case Kind::kFloat: case Kind::kDouble: case Kind::kMessage:
        out_->CommitTo(w);
        if (!Element(f, e, depth)) {
          redo_general_ = true;
          return Pass::kFailed;
        }
        break;
      default:
        out_->CommitTo(Number(w, f.kind, e.v));
        break;
    }
  }
  if (general) {
    // Not in the one-pass form (or not decodable): the general path takes
    // this message and the rest of the walk.
    out_->Truncate(start);
    fast_off_ = true;
    return Pass::kNotTaken;
  }
  if (open >= 0) close();
  out_->Put('}');
  return Pass::kDone;
}

void Renderer::OpenList(const FieldTable& f, bool* first) {
  char* w = out_->Reserve(f.member.size() + 34);
  w = Lead(w, f, *first);
  *w++ = '[';
  out_->CommitTo(w);
  *first = false;
}

void Renderer::TypeMember(std::string_view url) {
  if (url_plain_) {
    // Checked when the URL was resolved: nothing in it needs escaping.
    char* w = out_->Reserve(url.size() + 16);
    std::memcpy(w, "{\"@type\":\"", 10);
    std::memcpy(w + 10, url.data(), url.size());
    w[10 + url.size()] = '"';
    out_->Commit(url.size() + 11);
    return;
  }
  out_->Append("{\"@type\":");
  AppendJsonString(url, out_);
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
      switch (FastMessage(t, wire, depth, type_url, with_type)) {
        case Pass::kDone: return true;
        case Pass::kFailed: return false;
        case Pass::kNotTaken: break;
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
    if (base == end) out_->Append(t.well_known == WellKnown::kStruct ? "{}" : "[]");
  } else {
    out_->Put('{');
    if (with_type) {
      out_->Append("\"@type\":");
      AppendJsonString(type_url, out_);
      first = false;
    }
  }
  for (size_t b = base; b < end && s;) {
    size_t e = b + 1;
    while (e < end && entries_[e].slot == entries_[b].slot) ++e;
    s = Field(t.fields[entries_[b].slot], b, e, depth, &first, bare);
    b = e;
  }
  if (!bare) out_->Put('}');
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
  out_->Append(f.member);
  return Element(f, en, depth);
}

bool Renderer::Repeated(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare) {
  size_t mark = out_->size();
  bool was_first = *first;
  if (bare) {
    out_->Put('[');
  } else {
    Separator(first);
    out_->Append(f.member);
    out_->Put('[');
  }
  bool any = false;
  for (size_t i = b; i < e; ++i) {
    Entry en = entries_[i];
    bool s;
    if (en.packed) {
      s = Packed(f, en, depth, &any);
    } else {
      if (any) out_->Put(',');
      any = true;
      s = Element(f, en, depth);
    }
    if (!s) return s;
  }
  if (!any && !bare) {
    out_->Truncate(mark);  // only empty packed runs: no elements, no member
    *first = was_first;
    return true;
  }
  out_->Put(']');
  return true;
}

bool Renderer::Merged(const FieldTable& f, size_t b, size_t e, int depth, bool* first) {
  std::string merged;
  Entry en = Singular(f, b, e, &merged);
  Separator(first);
  out_->Append(f.member);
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
    if (*any) out_->Put(',');
    *any = true;
    bool s = Element(f, el, depth);
    if (!s) return s;
  }
  return true;
}

bool Renderer::Element(const FieldTable& f, const Entry& e, int depth) {
  switch (f.kind) {
    case Kind::kInt32: out_->Int(static_cast<int32_t>(e.v)); break;
    case Kind::kSInt32: out_->Int(Zigzag32(static_cast<uint32_t>(e.v))); break;
    case Kind::kSFixed32: out_->Int(static_cast<int32_t>(static_cast<uint32_t>(e.v))); break;
    case Kind::kUInt32:
    case Kind::kFixed32: out_->Int(static_cast<uint32_t>(e.v)); break;
    case Kind::kInt64:
    case Kind::kSFixed64:
      out_->Put('"');
      out_->Int(static_cast<int64_t>(e.v));
      out_->Put('"');
      break;
    case Kind::kSInt64:
      out_->Put('"');
      out_->Int(Zigzag64(e.v));
      out_->Put('"');
      break;
    case Kind::kUInt64:
    case Kind::kFixed64:
      out_->Put('"');
      out_->Int(e.v);
      out_->Put('"');
      break;
    case Kind::kBool: out_->Append(e.v != 0 ? "true" : "false"); break;
    case Kind::kEnum: {
      int32_t n = static_cast<int32_t>(e.v);
      const std::string* name = f.enumeration->QuotedName(n);
      if (name != nullptr) {
        out_->Append(*name);
      } else {
        out_->Int(n);
      }
      break;
    }
    case Kind::kFloat: {
      float x;
      uint32_t bits = static_cast<uint32_t>(e.v);
      std::memcpy(&x, &bits, 4);
      AppendFloatTo(x, true, out_);
      break;
    }
    case Kind::kDouble: {
      double x;
      std::memcpy(&x, &e.v, 8);
      AppendFloatTo(x, false, out_);
      break;
    }
    case Kind::kString: AppendJsonString(e.payload(), out_); break;
    case Kind::kBytes:
      out_->Put('"');
      {
        std::string_view b = e.payload();
        Base64EncodeTo(b, out_->Reserve(Base64EncodedSize(b.size())));
        out_->Commit(Base64EncodedSize(b.size()));
      }
      out_->Put('"');
      break;
    case Kind::kMessage: return Message(*f.message, e.payload(), depth + 1, {}, false);
  }
  return true;
}

bool Renderer::DefaultElement(const FieldTable& f, int depth) {
  Entry zero{0, 0, false, "", 0};
  return Element(f, zero, depth);
}

bool Renderer::Map(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare) {
  const MessageTable& entry_table = *f.message;
  const FieldTable& kf = entry_table.fields[0];
  const FieldTable& vf = entry_table.fields[1];
  // The item lists of the outermost map are kept per thread and reused.
  thread_local std::vector<MapItem> thread_items;
  thread_local std::vector<MapKey> thread_keys;
  thread_local bool thread_lists_in_use = false;
  std::vector<MapItem> own_items;
  std::vector<MapKey> own_keys;
  struct Release {
    bool* flag;
    ~Release() {
      if (flag != nullptr) *flag = false;
    }
  } release{thread_lists_in_use ? nullptr : &thread_lists_in_use};
  std::vector<MapItem>& items = release.flag != nullptr ? thread_items : own_items;
  std::vector<MapKey>& keys = release.flag != nullptr ? thread_keys : own_keys;
  thread_lists_in_use = true;
  items.clear();
  keys.clear();
  items.reserve(e - b);
  std::vector<std::string> merged;  // by index; built only for repeated message values
  const bool simple = kf.tag.size() == 1 && vf.tag.size() == 1 && kf.wire_type == kLengthDelimited &&
                      (vf.wire_type == kVarint || vf.wire_type == kLengthDelimited);
  for (size_t i = b; i < e; ++i) {
    Entry en = entries_[i];
    if (simple) {
      // The usual entry: the key, then the value, each once.
      MapItem item;
      const char* p = en.p;
      const char* end = p + en.v;
      uint64_t len;
      if (p < end && *p == kf.tag[0] && ReadVarint(&++p, end, &len) && len <= static_cast<uint64_t>(end - p)) {
        item.has_key = true;
        item.key = Entry{0, 0, false, p, len};
        p += len;
        if (p < end && *p == vf.tag[0]) {
          ++p;
          bool ok = false;
          if (vf.wire_type == kVarint) {
            ok = ReadVarint(&p, end, &item.value.v);
          } else if (ReadVarint(&p, end, &len) && len <= static_cast<uint64_t>(end - p)) {
            item.value.p = p;
            item.value.v = len;
            p += len;
            ok = true;
          }
          item.has_value = ok;
          if (ok && p == end) {
            items.push_back(item);
            continue;
          }
        }
      }
    }
    const size_t base = entries_.size();
    bool s = Collect(entry_table, en.payload());
    if (!s) {
      entries_.resize(base);
      return s;
    }
    MapItem item;
    size_t value_count = 0;
    for (size_t j = base; j < entries_.size(); ++j) {
      if (entries_[j].slot == 0) {
        item.has_key = true;
        item.key = entries_[j];
      } else {
        item.has_value = true;
        item.value = entries_[j];
        ++value_count;
      }
    }
    if (value_count > 1 && vf.kind == Kind::kMessage) {
      merged.emplace_back();
      for (size_t j = base; j < entries_.size(); ++j)
        if (entries_[j].slot == 1) merged.back().append(entries_[j].payload());
      item.merged = merged.size();
    }
    entries_.resize(base);
    items.push_back(item);
  }
  // Keys in ascending order (numeric for integer keys); for equal keys the
  // later entry wins. Each key is brought to a form that compares plainly:
  // the text for string keys, an order-preserving unsigned number otherwise.
  for (size_t i = 0; i < items.size(); ++i) {
    MapItem& it = items[i];
    it.order = i;
    uint64_t v = it.has_key ? it.key.v : 0;
    switch (kf.kind) {
      case Kind::kString: it.text = it.has_key ? it.key.payload() : std::string_view(); break;
      case Kind::kInt32: case Kind::kSFixed32:
        it.number = static_cast<uint64_t>(int64_t{static_cast<int32_t>(v)}) ^ (uint64_t{1} << 63); break;
      case Kind::kSInt32: it.number = static_cast<uint64_t>(int64_t{Zigzag32(static_cast<uint32_t>(v))}) ^ (uint64_t{1} << 63); break;
      case Kind::kUInt32: case Kind::kFixed32: it.number = static_cast<uint32_t>(v); break;
      case Kind::kInt64: case Kind::kSFixed64: it.number = v ^ (uint64_t{1} << 63); break;
      case Kind::kSInt64: it.number = static_cast<uint64_t>(Zigzag64(v)) ^ (uint64_t{1} << 63); break;
      case Kind::kBool: it.number = v != 0; break;
      default: it.number = v; break;
    }
  }
  // Sorted through small keys: the first eight bytes of the text as a
  // big-endian number decide most comparisons without touching the text.
  keys.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    uint64_t prefix = 0;
    std::string_view t = items[i].text;
    for (size_t j = 0; j < 8; ++j) prefix = prefix << 8 | (j < t.size() ? static_cast<unsigned char>(t[j]) : 0);
    keys[i] = MapKey{prefix, items[i].number, static_cast<uint32_t>(i)};
  }
  auto less = [&items](const MapKey& x, const MapKey& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    int c = items[x.order].text.compare(items[y.order].text);
    if (c != 0) return c < 0;
    if (x.number != y.number) return x.number < y.number;
    return x.order < y.order;
  };
  bool sorted = true;
  for (size_t i = 1; i < keys.size() && sorted; ++i) sorted = less(keys[i - 1], keys[i]);
  if (!sorted) std::sort(keys.begin(), keys.end(), less);
  if (bare) {
    out_->Put('{');
  } else {
    Separator(first);
    out_->Append(f.member);
    out_->Put('{');
  }
  bool any = false;
  for (size_t k = 0; k < keys.size(); ++k) {
    const MapItem item = items[keys[k].order];  // a copy: rendering the value may reuse the lists
    if (k + 1 < keys.size()) {
      const MapItem& next = items[keys[k + 1].order];
      if (next.text == item.text && next.number == item.number) continue;  // a later entry has this key
    }
    if (any) out_->Put(',');
    any = true;
    if (kf.kind == Kind::kString) {
      AppendJsonString(item.has_key ? item.key.payload() : std::string_view(), out_);
    } else {
      out_->Put('"');
      AppendKey(kf, item.has_key ? item.key.v : 0, out_);
      out_->Put('"');
    }
    out_->Put(':');
    bool s;
    if (item.merged != 0) {
      Entry m = item.value;
      m.p = merged[item.merged - 1].data();
      m.v = merged[item.merged - 1].size();
      s = Element(vf, m, depth);
    } else if (item.has_value) {
      s = Element(vf, item.value, depth);
    } else {
      s = DefaultElement(vf, depth);
    }
    if (!s) return s;
  }
  out_->Put('}');
  return true;
}

// The last value of field `number` of `t` in [base, end), if present.
const Entry* Last(const std::vector<Entry>& entries, size_t base, const MessageTable& t, uint32_t number) {
  int slot = t.Slot(number);
  const Entry* last = nullptr;
  for (size_t i = base; i < entries.size(); ++i)
    if (static_cast<int>(entries[i].slot) == slot) last = &entries[i];
  return last;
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

bool Renderer::AnyParts(std::string_view url, std::string_view value, int depth) {
  // Replies pack the same few types over and over: on the one-pass path,
  // where every URL points into the reply, the last few look-ups are kept.
  const MessageTable* packed = nullptr;
  url_plain_ = false;
  if (!fast_off_) {
    if (SameText(resolved_[last_resolved_].url, url)) {
      packed = resolved_[last_resolved_].packed;
    } else {
      for (unsigned i = 0; i < std::size(resolved_); ++i) {
        if (resolved_[i].packed != nullptr && SameText(resolved_[i].url, url)) {
          packed = resolved_[i].packed;
          last_resolved_ = i;
          break;
        }
      }
    }
    if (packed != nullptr) url_plain_ = resolved_[last_resolved_].plain;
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
    out_->Append("{\"@type\":");
    AppendJsonString(url, out_);
    out_->Append(",\"value\":");
    ok = Message(*packed, value, depth + 1, {}, false);
    out_->Put('}');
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
  char buf[64];
  char* w = buf;
  uint32_t frac;
  if (!timestamp) {
    // Exact, from the integers: seconds and nanos may even differ in sign.
    __int128 total = static_cast<__int128>(seconds) * 1000000000 + nanos;
    bool negative = total < 0;
    unsigned __int128 a = negative ? static_cast<unsigned __int128>(-total) : static_cast<unsigned __int128>(total);
    if (negative) *w++ = '-';
    w = std::to_chars(w, buf + sizeof buf, static_cast<uint64_t>(a / 1000000000)).ptr;
    frac = static_cast<uint32_t>(a % 1000000000);
  } else {
    // UTC civil time, nanos carried into the seconds first.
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
    frac = static_cast<uint32_t>(ns);
  }
  *w++ = '.';
  int digits = frac % 1000000 == 0 ? 3 : frac % 1000 == 0 ? 6 : 9;
  uint32_t f = digits == 3 ? frac / 1000000 : digits == 6 ? frac / 1000 : frac;
  for (int i = digits - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + f % 10);
    f /= 10;
  }
  w += digits;
  *w++ = timestamp ? 'Z' : 's';
  out_->Put('"');
  out_->Append(std::string_view(buf, static_cast<size_t>(w - buf)));
  out_->Put('"');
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
    out_->Append("null");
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

}  // namespace

namespace {

// The error of a failed walk.
RenderStatus WalkError(Renderer& r, const MessageTable& t, std::string_view wire, bool* shallow_hit) {
  RenderStatus s = r.TakeError();
  // The reply is decoded as a whole first: a decode error anywhere wins.
  if (!IsWire(s) && !r.Validate(t, wire, 0)) s = r.TakeError();
  *shallow_hit = r.shallow_hit();
  return s;
}

// One walk of a reply, nesting limited to `limit`. Sets *shallow_hit when the
// limit stopped it short of kMaxDepth.
RenderStatus RenderWalk(const MessageTable& t, std::string_view wire, std::string* out, bool overwrite, int limit,
                        bool* shallow_hit) {
  Schema& schema = Schema::Default();
  size_t mark = overwrite ? 0 : out->size();
  Renderer fast = overwrite ? Renderer(&schema, out, Writer::Overwrite{}) : Renderer(&schema, out);
  fast.set_limit(limit);
  // The walk on the large stack keeps to the general path, whose frames that
  // stack is sized for.
  if (limit > kShallowDepth) fast.set_general_only();
  bool ok = fast.Message(t, wire, 0, {}, false);
  fast.Finish();
  if (ok) return RenderStatus();
  out->resize(mark);
  if (!fast.redo_general()) return WalkError(fast, t, wire, shallow_hit);
  Renderer r(&schema, out);
  r.set_limit(limit);
  r.set_general_only();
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
                         bool overwrite) {
  const MessageTable* t = Schema::Default().Table(descriptor);
  // Room for the usual text: JSON runs to a little over twice the wire size.
  out->reserve((overwrite ? 0 : out->size()) + wire.size() * 3 + 64);
  bool shallow_hit = false;
  RenderStatus s = RenderWalk(*t, wire, out, overwrite, kShallowDepth, &shallow_hit);
  if (!shallow_hit) return s;
  bool deep_hit = false;
  if (!RunOnLargeStack([&] { s = RenderWalk(*t, wire, out, overwrite, kMaxDepth, &deep_hit); })) {
    return WireError(std::string(kTooDeep));
  }
  return s;
}

}  // namespace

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
  Writer& w = r.writer();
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
