// The renderer's walk over the wire form, shared by render.cc and the
// one-pass renderers generated for the schema's types (json/generated.h).
// Internal to json/.
#ifndef KOVA_JSON_RENDERER_H_
#define KOVA_JSON_RENDERER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/internal.h"
#include "json/json.h"
#include "json/large_stack.h"
#include "json/schema.h"
#include "json/scanner.h"

namespace kova::json {

// A field as read off the wire.
struct Entry {
  uint32_t slot;
  uint32_t order;   // position among the message's fields on the wire
  bool packed;      // a packed run of numeric elements
  const char* p;    // payload of a length-delimited field
  uint64_t v;       // varint or fixed value; payload length
  std::string_view payload() const { return std::string_view(p, static_cast<size_t>(v)); }
};

inline int32_t Zigzag32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
inline int64_t Zigzag64(uint64_t v) { return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

[[gnu::always_inline]] inline char* WriteSigned(char* w, int64_t v) {
  if (v < 0) {
    *w++ = '-';
    return w + WriteDecimal(w, uint64_t{0} - static_cast<uint64_t>(v));
  }
  return w + WriteDecimal(w, static_cast<uint64_t>(v));
}

// An integer or boolean value of kind `k` at `w` (at most 22 bytes); returns
// the end.
[[gnu::always_inline]] inline char* WriteNumber(char* w, Kind k, uint64_t v) {
  switch (k) {
    case Kind::kInt32: case Kind::kSFixed32: case Kind::kEnum: return WriteSigned(w, static_cast<int32_t>(v));
    case Kind::kSInt32: return WriteSigned(w, Zigzag32(static_cast<uint32_t>(v)));
    case Kind::kUInt32: case Kind::kFixed32: return w + WriteDecimal(w, static_cast<uint32_t>(v));
    case Kind::kBool:
      std::memcpy(w, v != 0 ? "true " : "false", 5);
      return w + (v != 0 ? 4 : 5);
    default: break;
  }
  *w++ = '"';
  switch (k) {
    case Kind::kInt64: case Kind::kSFixed64: w = WriteSigned(w, static_cast<int64_t>(v)); break;
    case Kind::kSInt64: w = WriteSigned(w, Zigzag64(v)); break;
    default: w += WriteDecimal(w, v); break;
  }
  *w++ = '"';
  return w;
}

// One rendering. A walk starts at Message(); each step returns false on
// failure, with the failure in error().
class Renderer {
 public:
  Renderer(Schema* schema, std::string* out) : schema_(schema), w_(out) {}
  Renderer(Schema* schema, std::string* room, Writer::Overwrite o) : schema_(schema), w_(room, o) {}
  ~Renderer() { entries_.resize(entries_base_); }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Walks nesting up to `limit`; a walk stopped by a limit below kMaxDepth
  // must be repeated with the full one (shallow_hit()).
  void set_limit(int limit) { limit_ = limit; }
  // Renders with the general walk alone.
  void set_general_only() { fast_off_ = true; }
  bool general_only() const { return fast_off_; }
  // The wire being rendered: values inside it may be read past, up to its
  // end.
  void set_wire(std::string_view wire) {
    wire_begin_ = wire.data();
    readable_end_ = wire.data() + wire.size();
  }
  bool shallow_hit() const { return shallow_hit_; }
  void Finish() { w_.Finish(); }

  bool Message(const MessageTable& t, std::string_view wire, int depth, std::string_view type_url, bool with_type);
  // Checks the wire form of `wire` as `t`, everything but the content of Any
  // values. Writes nothing.
  bool Validate(const MessageTable& t, std::string_view wire, int depth);
  // An Any given by its type URL and value.
  bool AnyParts(std::string_view url, std::string_view value, int depth);
  const RenderStatus& error() const { return error_; }
  RenderStatus TakeError() { return std::move(error_); }

  // ---- The steps the generated renderers take ----
  Writer& out() { return w_; }
  const char* readable_end() const { return readable_end_; }
  // How far past `v` may be read: to the wire's end when `v` lies in it.
  const char* ReadableEnd(std::string_view v) const {
    const auto p = reinterpret_cast<uintptr_t>(v.data());
    return p >= reinterpret_cast<uintptr_t>(wire_begin_) && p + v.size() <= reinterpret_cast<uintptr_t>(readable_end_)
               ? readable_end_
               : v.data() + v.size();
  }
  // A sub-message of a type with a generated renderer `render`: rendered by
  // it, or by the general walk when nested too deep or not in its form.
  [[gnu::always_inline]] bool Generated(GeneratedRenderer render, const MessageTable& t, const char* p,
                                        const char* end, int depth) {
    if (depth <= limit_ && !fast_off_) [[likely]] {
      const size_t start = w_.size();
      switch (render(*this, t, p, end, depth, false)) {
        case Pass::kDone: return true;
        case Pass::kFailed: return false;
        case Pass::kNotTaken: TakeOver(start); break;
      }
    }
    return Message(t, std::string_view(p, static_cast<size_t>(end - p)), depth, {}, false);
  }
  // An Any (table `t`) at `depth`.
  bool AnyValue(const MessageTable& t, std::string_view wire, int depth);
  // The run of entries of the map in field `slot` of `t`, the first one's
  // key read at *p: gathered up to the next other known field, then written
  // in key order, its member with a comma before it.
  Pass MapRun(const MessageTable& t, int slot, const char** p, const char* end, int depth);
  // Skips a field of `t` whose key has been read: false when it does not
  // decode, or when it is a known field with a wire type it may not have.
  bool SkipField(const MessageTable& t, uint32_t key, const char** p, const char* end);
  // Closes the object begun at `start`, whose members each began with a
  // comma: the first comma becomes the "{" (an object with none is {}).
  // An object begun with its "@type" member is closed with "}" alone.
  void CloseObject(size_t start, bool typed) {
    if (typed) {
      w_.Put('}');
    } else if (w_.size() == start) {
      w_.Append("{}");
    } else {
      w_.Set(start, '{');
      w_.Put('}');
    }
  }

 private:
  // "{" and the "@type" member of a packed message.
  void TypeMember(std::string_view url);
  // A generated renderer met a message not in its form: drops what it wrote
  // from `start`; the general walk takes that message and the rest.
  [[gnu::noinline, gnu::cold]] void TakeOver(size_t start) {
    w_.Truncate(start);
    fast_off_ = true;
  }
  bool Collect(const MessageTable& t, std::string_view wire);
  void ResolveOneofs(const MessageTable& t, size_t base);
  bool Field(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare);
  bool Element(const FieldTable& f, const Entry& e, int depth);
  [[gnu::noinline]] bool DefaultElement(const FieldTable& f, int depth);
  [[gnu::noinline]] bool Repeated(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare);
  [[gnu::noinline]] bool Merged(const FieldTable& f, size_t b, size_t e, int depth, bool* first);
  [[gnu::noinline]] bool Packed(const FieldTable& f, const Entry& e, int depth, bool* any);
  // A map from its entries in [b, e): gathered, sorted by key, written.
  struct MapItem;
  struct MapLists;
  [[gnu::noinline]] bool Map(const FieldTable& f, size_t b, size_t e, int depth, bool* first, bool bare);
  bool GatherMap(const FieldTable& f, size_t b, size_t e, MapLists* lists);
  // One entry's key and value: written "key":value, after a comma unless
  // it is the first.
  bool WriteMapItem(const FieldTable& kf, const FieldTable& vf, const MapItem& item, const MapLists& lists,
                    int depth, bool first);
  bool CollectMapEntry(const MessageTable& entry, std::string_view payload, Entry* key, MapItem* item,
                       MapLists* lists);
  void SortMap(Kind key_kind, MapLists* lists);
  bool WriteMap(const FieldTable& f, const MapLists& lists, int depth, bool* first, bool bare);
  bool Any(const MessageTable& t, std::string_view wire, int depth);
  [[gnu::noinline]] bool AnyFailed(const MessageTable& packed, std::string_view value, int depth);
  [[gnu::noinline]] bool Duration(const MessageTable& t, std::string_view wire, bool timestamp);
  bool ValueKind(const MessageTable& t, std::string_view wire, int depth);
  void Separator(bool* first) {
    if (!*first) w_.Put(',');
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
  [[gnu::noinline, gnu::cold]] bool BadWire();
  [[gnu::noinline, gnu::cold]] bool Deep();
  [[gnu::noinline, gnu::cold]] bool WrongType(const FieldTable& f, int wt);
  [[gnu::noinline, gnu::cold]] bool UnknownType(std::string_view name);

  static std::vector<Entry>& ThreadEntries();

  Schema* schema_;
  Writer w_;
  // Collected fields of the messages being walked, used as a stack. It lives
  // with the thread so that its room is reused from one rendering to the next.
  std::vector<Entry>& entries_ = ThreadEntries();
  const size_t entries_base_ = entries_.size();
  RenderStatus error_;
  const char* wire_begin_ = nullptr;
  const char* readable_end_ = nullptr;
  int limit_ = kShallowDepth;
  bool shallow_hit_ = false;
  bool fast_off_ = false;
  // Type URLs resolved lately (they point into the wire being rendered).
  struct ResolvedUrl {
    std::string_view url;
    const MessageTable* packed = nullptr;
    bool plain = false;  // written as it is between quotes
  };
  // The entry of `url` among those, or nullptr.
  const ResolvedUrl* Resolved(std::string_view url);
  ResolvedUrl resolved_[8];
  unsigned next_resolved_ = 0, last_resolved_ = 0;
  // The type URL about to be written by TypeMember needs no escaping.
  bool url_plain_ = false;
};

// RenderTo by the general walk alone, for the tests and fuzz targets that
// hold the generated renderers to its text.
RenderStatus RenderByGeneralWalk(const google::protobuf::Descriptor* descriptor, std::string_view wire,
                                 std::string* out);

}  // namespace kova::json

#endif  // KOVA_JSON_RENDERER_H_
