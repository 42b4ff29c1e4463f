/*
 * Turns protobuf descriptors into lookup tables for messages, fields and enums, so that names,
 * numbers, tags and type texts are worked out once. The Schema constructor builds a table for each
 * registered message found and, through Build's recursion, for the message types its fields reach.
 * After that fixed_ no longer changes and Table reads it without a lock; other descriptors get
 * their tables on demand under mu_. A NameIndex is filled with Add and must be closed with Finish
 * before Find can see its names.
 */
#include "json/schema.h"

#include <algorithm>

#include <google/protobuf/descriptor.pb.h>

#include "registry/registry.h"

namespace kova::json {

namespace pb = google::protobuf;

namespace {

// From the length and three of the bytes: the tables are small and made of
// the schema's names, and a collision costs a step of probing, so looking a
// name up costs a few instructions whatever its length.
uint32_t HashName(std::string_view s) {
  const size_t n = s.size();
  if (n == 0) return 0;
  // Only the length and the first, middle and last bytes count, so "name" and "nome" hash alike
  // and are told apart by the full comparison in Find.
  uint32_t h = static_cast<uint32_t>(n) * 0x9e3779b1u;
  h ^= static_cast<unsigned char>(s[0]) * 0x85ebca6bu;
  h ^= static_cast<unsigned char>(s[n / 2]) * 0x27d4eb2fu;
  h ^= static_cast<unsigned char>(s[n - 1]) * 0xc2b2ae35u;
  // The slot index is taken from the low bits, so the high bits are folded into them.
  return h ^ (h >> 15);
}

// Base-128 with the low seven bits first and the top bit meaning more follows: 300 becomes the
// bytes 0xac 0x02. Zero still writes one byte.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

Kind KindOf(const pb::FieldDescriptor* f) {
  using T = pb::FieldDescriptor;
  switch (f->type()) {
    case T::TYPE_INT32: return Kind::kInt32;
    case T::TYPE_SINT32: return Kind::kSInt32;
    case T::TYPE_SFIXED32: return Kind::kSFixed32;
    case T::TYPE_UINT32: return Kind::kUInt32;
    case T::TYPE_FIXED32: return Kind::kFixed32;
    case T::TYPE_INT64: return Kind::kInt64;
    case T::TYPE_SINT64: return Kind::kSInt64;
    case T::TYPE_SFIXED64: return Kind::kSFixed64;
    case T::TYPE_UINT64: return Kind::kUInt64;
    case T::TYPE_FIXED64: return Kind::kFixed64;
    case T::TYPE_BOOL: return Kind::kBool;
    case T::TYPE_ENUM: return Kind::kEnum;
    case T::TYPE_FLOAT: return Kind::kFloat;
    case T::TYPE_DOUBLE: return Kind::kDouble;
    case T::TYPE_STRING: return Kind::kString;
    case T::TYPE_BYTES: return Kind::kBytes;
    case T::TYPE_MESSAGE:
    case T::TYPE_GROUP: return Kind::kMessage;
  }
  return Kind::kMessage;
}

uint8_t WireTypeOf(Kind k) {
  switch (k) {
    case Kind::kSFixed32: case Kind::kFixed32: case Kind::kFloat: return kFixed32Wire;
    case Kind::kSFixed64: case Kind::kFixed64: case Kind::kDouble: return kFixed64Wire;
    case Kind::kString: case Kind::kBytes: case Kind::kMessage: return kLengthDelimited;
    default: return kVarint;
  }
}

// Matched by full name alone, so a type loaded at run time under one of these names is treated the
// same as the compiled-in one.
WellKnown WellKnownOf(const pb::Descriptor* d) {
  const std::string& n = d->full_name();
  if (n == "google.protobuf.Any") return WellKnown::kAny;
  if (n == "google.protobuf.Duration") return WellKnown::kDuration;
  if (n == "google.protobuf.Timestamp") return WellKnown::kTimestamp;
  if (n == "google.protobuf.Struct") return WellKnown::kStruct;
  if (n == "google.protobuf.Value") return WellKnown::kValue;
  if (n == "google.protobuf.ListValue") return WellKnown::kListValue;
  return WellKnown::kNone;
}

// The renderer generated for `d`, when it was generated from this very type:
// the same compiled-in type, with the same fields.
GeneratedRenderer GeneratedFor(const pb::Descriptor* d) {
  if (d->file()->pool() != pb::DescriptorPool::generated_pool()) return nullptr;
  for (size_t i = 0; i < kGeneratedTypeCount; ++i) {
    const GeneratedType& g = kGeneratedTypes[i];
    if (d->full_name() != g.full_name) continue;
    // Count and numbers are compared in declaration order. Any difference gives up on generated
    // code for this type.
    if (g.field_count != static_cast<size_t>(d->field_count())) return nullptr;
    for (int f = 0; f < d->field_count(); ++f)
      if (g.numbers[f] != static_cast<uint32_t>(d->field(f)->number())) return nullptr;
    return g.render;
  }
  return nullptr;
}

}  // namespace

// The first value given for a name stays and later ones are ignored, so the order of calls decides
// who owns a shared name. Values must not be negative, since a negative one marks an empty slot.
void NameIndex::Add(std::string_view name, int32_t value) {
  for (const auto& n : names_)
    if (n == name) return;
  names_.emplace_back(name);
  values_.push_back(value);
}

void NameIndex::Finish() {
  // A power of two at least twice the number of names: 5 names give 16 slots and a mask of 15. At
  // least half the slots stay empty, so the probing in Find always reaches one and stops.
  uint32_t size = 4;
  while (size < names_.size() * 2) size <<= 1;
  mask_ = size - 1;
  slots_.assign(size, Slot{});
  for (size_t i = 0; i < names_.size(); ++i) {
    uint32_t h = HashName(names_[i]) & mask_;
    while (slots_[h].value >= 0) h = (h + 1) & mask_;
    slots_[h] = Slot{names_[i], values_[i]};
  }
}

int32_t NameIndex::Find(std::string_view name) const {
  if (slots_.empty()) return -1;
  uint32_t h = HashName(name) & mask_;
  while (true) {
    const Slot& s = slots_[h];
    if (s.value < 0) return -1;
    if (s.name == name) return s.value;
    h = (h + 1) & mask_;
  }
}

const std::string* EnumTable::QuotedName(int32_t number) const {
  if (!dense.empty()) {
    // Widened to 64 bits because the difference of two int32 values can overflow. Gaps in the
    // range hold -1 and give nullptr, as numbers outside it do.
    int64_t i = int64_t{number} - min_number;
    if (i < 0 || i >= static_cast<int64_t>(dense.size()) || dense[i] < 0) return nullptr;
    return &quoted_names[dense[i]];
  }
  // Real indexes start at 0, so a pair with -1 sorts just before the entry for this number and the
  // search lands on it if it exists.
  auto it = std::lower_bound(sparse.begin(), sparse.end(), std::make_pair(number, int16_t{-1}));
  if (it == sparse.end() || it->first != number) return nullptr;
  return &quoted_names[it->second];
}

Schema& Schema::Default() {
  // Allocated once and never deleted, so table pointers stay valid even while other static objects
  // are destroyed at exit.
  static Schema* schema = new Schema();
  return *schema;
}

Schema::Schema() {
  const registry::Registry& reg = registry::Global();
  for (const registry::Entry& e : reg.registration_order()) {
    if (e.kind != registry::Entry::Kind::kMessage) continue;
    const pb::Descriptor* d = reg.FindMessage(e.name);
    if (d == nullptr) continue;
    registered_.emplace(e.name, Build(d));
  }
  // From here on Build writes to extra_. Setting this earlier would put startup tables where
  // Table's lookup without a lock does not find them.
  started_ = true;
}

const MessageTable* Schema::Table(const pb::Descriptor* d) {
  auto it = fixed_.find(d);
  if (it != fixed_.end()) return it->second;
  std::lock_guard<std::mutex> lock(mu_);
  return Build(d);
}

// Finds only types registered by name. A type that got its table just by being the type of a field
// is not found here.
const MessageTable* Schema::Resolve(std::string_view full_name) {
  auto it = registered_.find(full_name);
  return it == registered_.end() ? nullptr : it->second;
}

// Changes enums_ without locking, so it must run from the constructor or with mu_ held, as Build
// does.
const EnumTable* Schema::BuildEnum(const pb::EnumDescriptor* e) {
  auto it = enums_.find(e);
  if (it != enums_.end()) return it->second.get();
  auto t = std::make_unique<EnumTable>();
  t->descriptor = e;
  std::string_view reg = registry::Global().RegisteredNameOf(e);
  t->registered_name = reg.empty() ? registry::RegisteredEnumName(*e) : std::string(reg);
  int32_t lo = 0, hi = 0;
  for (int i = 0; i < e->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = e->value(i);
    // The first enumerator of a number names it (aliases read, never written).
    bool seen = std::find(t->numbers.begin(), t->numbers.end(), v->number()) != t->numbers.end();
    t->quoted_names.push_back("\"" + v->name() + "\"");
    t->numbers.push_back(v->number());
    t->by_name.Add(v->name(), static_cast<int32_t>(t->numbers.size() - 1));
    // With A = 1 and B = 1, by_name finds both, but only A enters `sparse`, so number 1 is written
    // as "A".
    if (!seen) t->sparse.emplace_back(v->number(), static_cast<int16_t>(t->numbers.size() - 1));
    lo = i == 0 ? v->number() : std::min(lo, v->number());
    hi = i == 0 ? v->number() : std::max(hi, v->number());
  }
  t->by_name.Finish();
  std::sort(t->sparse.begin(), t->sparse.end());
  // Numbers 0 to 5 get a six-entry array indexed directly; 0 and 5000 lie too far apart and stay
  // with binary search, which needs the sort above.
  if (!t->sparse.empty() && int64_t{hi} - lo < 1024) {
    t->min_number = lo;
    t->dense.assign(static_cast<size_t>(int64_t{hi} - lo + 1), -1);
    for (auto [n, i] : t->sparse) t->dense[n - lo] = i;
  }
  const EnumTable* out = t.get();
  enums_.emplace(e, std::move(t));
  return out;
}

// Returns the existing table or builds one, along with those of its field types. Once started_ is
// set, the caller must hold mu_.
MessageTable* Schema::Build(const pb::Descriptor* d) {
  auto& built = started_ ? extra_ : fixed_;
  auto found = built.find(d);
  if (found != built.end()) return found->second;
  messages_.push_back(std::make_unique<MessageTable>());
  MessageTable* t = messages_.back().get();
  // Entered before the fields are filled, so a message that contains itself finds this table
  // instead of recursing forever. Until the outermost call returns, such a table may be
  // incomplete.
  built.emplace(d, t);
  t->descriptor = d;
  t->full_name = d->full_name();
  t->well_known = WellKnownOf(d);
  t->is_map_entry = d->options().map_entry();
  t->oneof_count = d->real_oneof_decl_count();
  if (t->well_known == WellKnown::kNone && !t->is_map_entry) t->render = GeneratedFor(d);
  t->fields.resize(static_cast<size_t>(d->field_count()));
  uint32_t max_number = 0;
  for (int i = 0; i < d->field_count(); ++i) max_number = std::max<uint32_t>(max_number, d->field(i)->number());
  // Direct lookup by field number, with -1 for unused numbers. When the largest number is 4096 or
  // more, by_number stays empty.
  if (max_number < 4096) t->by_number.assign(max_number + 1, -1);
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    // This reference survives the recursive Build below because `fields` already has its final
    // size.
    FieldTable& ft = t->fields[static_cast<size_t>(i)];
    ft.descriptor = f;
    ft.number = static_cast<uint32_t>(f->number());
    ft.kind = KindOf(f);
    ft.wire_type = WireTypeOf(ft.kind);
    ft.repeated = f->is_repeated();
    ft.is_map = f->is_map();
    ft.packable = ft.repeated && ft.wire_type != kLengthDelimited;
    // The oneof that protobuf makes up for a proto3 optional field does not count, so such a field
    // gets -1.
    ft.oneof = f->real_containing_oneof() ? static_cast<int16_t>(f->real_containing_oneof()->index()) : -1;
    ft.name = f->name();
    ft.json_name = f->json_name();
    ft.member = "\"" + ft.name + "\":";
    // Packable fields get the length-delimited tag whatever their packed option says: a repeated
    // int32 with number 4 gives 4 << 3 | 2 = 34.
    AppendVarint(&ft.tag, uint64_t{ft.number} << 3 | (ft.packable ? uint8_t{kLengthDelimited} : ft.wire_type));
    ft.full_name = f->full_name();
    if (ft.kind == Kind::kMessage) {
      ft.message = Build(f->message_type());
      ft.element_type_text = f->message_type()->full_name();
    } else if (ft.kind == Kind::kEnum) {
      ft.enumeration = BuildEnum(f->enum_type());
      ft.element_type_text = ft.enumeration->registered_name;
    } else {
      ft.element_type_text = f->type_name();
    }
    if (ft.is_map) {
      // In a map entry, field 0 is the key and field 1 the value, which gives texts such as
      // map<string, int32>.
      const pb::Descriptor* entry = f->message_type();
      ft.type_text = "map<" + std::string(entry->field(0)->type_name()) + ", " +
                     (entry->field(1)->message_type() ? entry->field(1)->message_type()->full_name()
                      : entry->field(1)->enum_type() ? registry::RegisteredEnumName(*entry->field(1)->enum_type())
                                                      : std::string(entry->field(1)->type_name())) +
                     ">";
    } else if (ft.repeated) {
      ft.type_text = "repeated " + ft.element_type_text;
    } else {
      ft.type_text = ft.element_type_text;
    }
    if (!t->by_number.empty()) t->by_number[ft.number] = static_cast<int16_t>(i);
    // The value is twice the field index, plus 1 for the JSON name: field 3, user_id, is stored as
    // userId with 7 and user_id with 6. If both spellings are equal, the odd value stays because
    // it is added first.
    t->by_name.Add(ft.json_name, i * 2 + 1);
    t->by_name.Add(ft.name, i * 2);
  }
  t->by_name.Finish();
  return t;
}

}  // namespace kova::json
