// Properties over generated messages of every schema type: what the renderer
// writes parses back into an equal message, and no input, however malformed,
// crashes either direction.
#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wire_format_lite.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/renderer.h"
#include "json/schema.h"
#include "registry/registry.h"

namespace kova::json {
namespace {

namespace pb = google::protobuf;

// Checks the JSON renderer and parser against pseudo-random messages with fixed seeds. Generator
// fills a message made from a registry prototype, and the tests render it or its serialized bytes,
// then parse the text back or compare two ways of rendering. Reversed and WireVariants rewrite the
// bytes to reach readings that plain encoder output would not. Three tests draw their types from
// this list; the generated-renderer test uses it only to demand a renderer, then walks the whole
// registry. Generator state carries over between messages, so a type added early in registration
// order changes what later types receive.
std::vector<const pb::Descriptor*> SchemaTypes() {
  std::vector<const pb::Descriptor*> out;
  const registry::Registry& reg = registry::Global();
  for (const registry::Entry& e : reg.registration_order()) {
    if (e.kind != registry::Entry::Kind::kMessage) continue;
    // The prefix is nine characters with its dot, so a package that merely starts with the same
    // letters does not match.
    if (e.name.substr(0, 9) != "protocol." && e.name != "google.rpc.Status") continue;
    out.push_back(reg.FindMessage(e.name));
  }
  return out;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // Walks the declared fields through reflection and recurses into submessages until depth 4,
  // where message fields are left out and scalars are still set. That bound is what ends the
  // recursion for types that contain themselves. Any is diverted first, because random text in its
  // type_url would name no type.
  void Fill(pb::Message* m, int depth) {
    const pb::Descriptor* d = m->GetDescriptor();
    if (d->full_name() == "google.protobuf.Any") return FillAny(m, depth);
    const pb::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // Leaves out about a third of the fields, so absent fields are exercised as well as set
      // ones.
      if (Pick(3) == 0) continue;
      if (f->is_map()) {
        for (int n = Pick(4); n > 0; --n) {
          pb::Message* entry = r->AddMessage(m, f);
          // A map entry is a message whose field 0 is the key and field 1 the value. Both use
          // SetScalar, which, unlike AddScalar, also handles a value that is itself a message.
          SetScalar(entry, entry->GetDescriptor()->field(0));
          SetScalar(entry, entry->GetDescriptor()->field(1));
        }
      } else if (f->is_repeated()) {
        for (int n = Pick(4); n > 0; --n) {
          if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
            if (depth < 4) Fill(r->AddMessage(m, f), depth + 1);
          } else {
            AddScalar(m, f);
          }
        }
      } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (depth < 4) Fill(r->MutableMessage(m, f), depth + 1);
      } else {
        SetScalar(m, f);
      }
    }
  }

 private:
  // Gives 0 to n - 1. n must be positive, since zero would divide by zero; callers with a variable
  // count check it first or rely on enums having at least one value.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Mixes zero, small values of both signs, full-width random bits and the two 64-bit extremes.
  // Callers narrow the result for 32-bit fields: INT64_MAX becomes -1 as int32 and 4294967295 as
  // uint32, while INT64_MIN becomes 0 in both.
  int64_t Int() {
    switch (Pick(5)) {
      case 0: return 0;
      case 1: return Pick(100);
      case 2: return -Pick(100);
      case 3: return static_cast<int64_t>(rng_()) << 32 | rng_();
      default: return Pick(2) ? INT64_MAX : INT64_MIN;
    }
  }

  // Joins up to five pieces. Each piece is a complete UTF-8 sequence, so the result is valid in a
  // string field however they are combined. The 16 passed to Pick must match the size of the
  // array.
  std::string Text() {
    static const char* kPieces[] = {"a", "<", "&", ">", "\"", "\\", "/", "\n", "\t", "\x01", "\xc3\xa9",
                                    "\xe2\x80\xa8", "\xf0\x9f\x98\x80", " ", "Z", "0"};
    std::string s;
    for (int n = Pick(6); n > 0; --n) s += kPieces[Pick(16)];
    return s;
  }

  // Zero to six bytes of any value, including NUL and sequences that are not UTF-8, which is why
  // only bytes fields take it.
  std::string Bytes() {
    std::string s;
    for (int n = Pick(7); n > 0; --n) s.push_back(static_cast<char>(rng_()));
    return s;
  }

  int EnumNumber(const pb::FieldDescriptor* f) {
    const pb::EnumDescriptor* e = f->enum_type();
    if (Pick(5) == 0) return 77;  // declared by no enumerator
    return e->value(Pick(e->value_count()))->number();
  }

  // Sets one singular field. Floating-point fields fall to the default case and stay unset.
  void SetScalar(pb::Message* m, const pb::FieldDescriptor* f) {
    const pb::Reflection* r = m->GetReflection();
    using F = pb::FieldDescriptor;
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->SetInt32(m, f, static_cast<int32_t>(Int())); break;
      case F::CPPTYPE_INT64: r->SetInt64(m, f, Int()); break;
      case F::CPPTYPE_UINT32: r->SetUInt32(m, f, static_cast<uint32_t>(Int())); break;
      case F::CPPTYPE_UINT64: r->SetUInt64(m, f, static_cast<uint64_t>(Int())); break;
      case F::CPPTYPE_BOOL: r->SetBool(m, f, Pick(2) == 1); break;
      case F::CPPTYPE_ENUM: r->SetEnumValue(m, f, EnumNumber(f)); break;
      case F::CPPTYPE_STRING: r->SetString(m, f, f->type() == F::TYPE_BYTES ? Bytes() : Text()); break;
      // Reached only for map values, since Fill handles other message fields itself. Starting at
      // depth 3 whatever the caller's depth leaves room for one more level of submessages, which
      // are then at depth 4.
      case F::CPPTYPE_MESSAGE: Fill(r->MutableMessage(m, f), 3); break;
      default: break;
    }
  }

  // The repeated counterpart of SetScalar. Types without a case here, such as the unsigned ones,
  // leave their field empty.
  void AddScalar(pb::Message* m, const pb::FieldDescriptor* f) {
    const pb::Reflection* r = m->GetReflection();
    using F = pb::FieldDescriptor;
    switch (f->cpp_type()) {
      case F::CPPTYPE_INT32: r->AddInt32(m, f, static_cast<int32_t>(Int())); break;
      case F::CPPTYPE_INT64: r->AddInt64(m, f, Int()); break;
      case F::CPPTYPE_BOOL: r->AddBool(m, f, Pick(2) == 1); break;
      case F::CPPTYPE_ENUM: r->AddEnumValue(m, f, EnumNumber(f)); break;
      case F::CPPTYPE_STRING: r->AddString(m, f, f->type() == F::TYPE_BYTES ? Bytes() : Text()); break;
      default: break;
    }
  }

  // An Any packing a random contract under one of the URL forms seen.
  void FillAny(pb::Message* m, int depth) {
    static const char* kContracts[] = {"protocol.TransferContract", "protocol.VoteWitnessContract",
                                       "protocol.AccountCreateContract", "protocol.AssetIssueContract",
                                       "protocol.Return"};
    static const char* kPrefixes[] = {"type.googleapis.com/", "", "x/y/"};
    const char* name = kContracts[Pick(5)];
    const pb::Message* prototype = registry::Global().FindMessageType(name)->prototype;
    std::unique_ptr<pb::Message> packed(prototype->New());
    Fill(packed.get(), depth + 1);
    // The cast relies on Fill having checked the full name, and needs the generated Any class, not
    // a dynamic message.
    auto* any = static_cast<pb::Any*>(m);
    any->set_type_url(std::string(kPrefixes[Pick(3)]) + name);
    any->set_value(packed->SerializeAsString());
  }

  std::mt19937 rng_;
};

TEST(RoundTripTest, RenderedTextParsesBackToAnEqualMessage) {
  Generator gen(20260101);
  // With its default settings the differencer compares repeated fields in order and counts a field
  // set on one side only as a difference.
  pb::util::MessageDifferencer diff;
  for (const pb::Descriptor* d : SchemaTypes()) {
    const pb::Message* prototype = registry::Global().FindMessageType(d->full_name())->prototype;
    for (int i = 0; i < 60; ++i) {
      std::unique_ptr<pb::Message> m(prototype->New());
      gen.Fill(m.get(), 0);
      StatusOr<std::string> text = Render(*m);
      ASSERT_TRUE(text.ok()) << d->full_name() << ": " << text.status().message();
      std::unique_ptr<pb::Message> back(prototype->New());
      Status s = Parse(*text, back.get());
      ASSERT_TRUE(s.ok()) << *text << ": " << s.message();
      // Any values compare by their bytes; both sides encode them the same way.
      ASSERT_TRUE(diff.Compare(*m, *back)) << d->full_name() << "\n" << *text << "\n" << back->DebugString();
    }
  }
}

// The top-level fields of `wire` regrouped in reverse order of their field
// numbers, each field's occurrences kept in their order: the same message,
// but not in the order encoders write.
std::string Reversed(const std::string& wire) {
  // Descending keys give the reversed order, while appending within a key keeps repeated elements
  // in sequence. Fields numbered 1, 2, 2, 3 come out as 3, 2, 2, 1, with both 2s in their original
  // order.
  std::map<uint32_t, std::string, std::greater<uint32_t>> by_number;
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
  for (;;) {
    // Taken before the tag is read, so the copied slice holds the key as well as the value.
    const int start = in.CurrentPosition();
    uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    EXPECT_TRUE(pb::internal::WireFormatLite::SkipField(&in, tag));
    by_number[tag >> 3].append(wire, static_cast<size_t>(start), static_cast<size_t>(in.CurrentPosition() - start));
  }
  std::string out;
  for (const auto& [number, bytes] : by_number) out += bytes;
  return out;
}

// The renderer reads messages in encoder order in one pass and anything else
// by collecting first: both must write the same text.
TEST(RoundTripTest, FieldOrderOnTheWireDoesNotChangeTheText) {
  Generator gen(20261220);
  int reordered = 0;
  for (const pb::Descriptor* d : SchemaTypes()) {
    const pb::Message* prototype = registry::Global().FindMessageType(d->full_name())->prototype;
    for (int i = 0; i < 30; ++i) {
      std::unique_ptr<pb::Message> m(prototype->New());
      gen.Fill(m.get(), 0);
      // Serialized once and used for both renderings, so the order in which map entries happen to
      // be written cannot cause a difference.
      std::string wire = m->SerializeAsString();
      std::string reversed = Reversed(wire);
      // Counts only messages whose bytes really changed; one with fewer than two distinct field
      // numbers comes back identical and proves nothing.
      reordered += reversed != wire;
      StatusOr<std::string> a = Render(d, wire);
      StatusOr<std::string> b = Render(d, reversed);
      ASSERT_TRUE(a.ok() && b.ok()) << d->full_name();
      ASSERT_EQ(*a, *b) << d->full_name();
    }
  }
  EXPECT_GT(reordered, 100);  // the general path was really taken
}

// Wire forms of a message that encoders do not write, made from a valid
// one at every level of nesting: unknown fields of every wire type and known
// fields holding zero inserted anywhere, neighbours swapped, keys and
// lengths in longer varints than needed.
class WireVariants {
 public:
  explicit WireVariants(uint32_t seed) : rng_(seed) {}

  // Splits the wire into fields, rewrites nested messages first, then emits everything again with
  // random disturbances. The input must be well formed and free of groups. The result need not
  // mean the same as the input, since swapping two elements of a repeated field or adding a zero
  // changes the content, so callers may only compare two readings of the same variant.
  std::string Of(const pb::Descriptor* d, const std::string& wire, int depth) {
    struct Field {
      uint32_t number;
      int wire_type;
      std::string value;  // as it follows the key
    };
    std::vector<Field> fields;
    pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire.data()), static_cast<int>(wire.size()));
    for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
      Field f{tag >> 3, static_cast<int>(tag & 7), ""};
      uint64_t v = 0;
      uint32_t v32 = 0;
      std::string payload;
      switch (f.wire_type) {
        case 0: EXPECT_TRUE(in.ReadVarint64(&v)); f.value = Varint(v); break;
        case 1: EXPECT_TRUE(in.ReadLittleEndian64(&v)); f.value.assign(reinterpret_cast<char*>(&v), 8); break;
        case 5: EXPECT_TRUE(in.ReadLittleEndian32(&v32)); f.value.assign(reinterpret_cast<char*>(&v32), 4); break;
        default: {
          EXPECT_EQ(f.wire_type, 2);
          EXPECT_TRUE(in.ReadVarint32(&v32) && in.ReadString(&payload, static_cast<int>(v32)));
          const pb::FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(f.number));
          // Strings, bytes and packed scalars have no message type and keep their payload as it
          // is. Map entries are messages, so they are varied too.
          if (fd != nullptr && fd->message_type() != nullptr && depth < 6) {
            payload = Of(fd->message_type(), payload, depth + 1);
          }
          // The length is taken after the recursion, because the nested rewrite may have changed
          // the payload's size.
          f.value = Varint(payload.size(), Pick(6) == 0) + payload;
        }
      }
      fields.push_back(std::move(f));
    }
    // One pass from left to right, so a field can travel several places: A B C becomes B A C, then
    // B C A if the next draw also swaps.
    for (size_t i = 0; i + 1 < fields.size(); ++i)
      if (Pick(10) == 0) std::swap(fields[i], fields[i + 1]);
    std::string out;
    // Runs one step past the last field, so insertions can also land at the end or in an empty
    // message.
    for (size_t i = 0; i <= fields.size(); ++i) {
      if (Pick(8) == 0) out += Unknown(d);
      // The field count is checked because Pick(0) would divide by zero. Placed after a real
      // occurrence of a singular scalar, the zero replaces its value, as the last one wins.
      if (Pick(10) == 0 && d->field_count() > 0) out += Zero(d->field(Pick(d->field_count())));
      if (Pick(200) == 0 && d->field_count() > 0) out += WrongWireType(d->field(Pick(d->field_count())));
      if (i < fields.size()) out += Varint(fields[i].number << 3 | fields[i].wire_type, Pick(8) == 0) + fields[i].value;
    }
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // A varint, in one byte more than it needs when `longer`.
  static std::string Varint(uint64_t v, bool longer = false) {
    std::string s;
    while (v >= 0x80) {
      s.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    if (longer && s.size() < 10) {
      s.back() = static_cast<char>(s.back() | 0x80);
      s.push_back('\0');
    }
    return s;
  }

  std::string Unknown(const pb::Descriptor* d) {
    uint32_t number = Pick(2) == 0 ? 2000 : 40;  // a two-byte key and a one-byte one; no type has these
    // Fails if a schema gains one of these numbers, as the inserted field would then no longer be
    // unknown.
    EXPECT_EQ(d->FindFieldByNumber(static_cast<int>(number)), nullptr);
    switch (Pick(5)) {
      case 0: return Varint(number << 3 | 0) + Varint(rng_());
      case 1: return Varint(number << 3 | 1) + std::string(8, 'x');
      case 2: return Varint(number << 3 | 2) + Varint(3) + "abc";
      case 3: return Varint(number << 3 | 5) + std::string(4, 'y');
      // A group holding one varint field. The end key must carry the same number as the start key,
      // and a reader has to skip the contents to find it.
      default: return Varint(number << 3 | 3) + Varint(7 << 3 | 0) + Varint(1) + Varint(number << 3 | 4);
    }
  }

  // For a repeated number this is the wire type of a single element, not of the packed form, so
  // Zero writes an unpacked element there.
  static int OwnWireType(const pb::FieldDescriptor* f) {
    using F = pb::FieldDescriptor;
    switch (f->type()) {
      case F::TYPE_STRING: case F::TYPE_BYTES: case F::TYPE_MESSAGE: return 2;
      case F::TYPE_DOUBLE: case F::TYPE_FIXED64: case F::TYPE_SFIXED64: return 1;
      case F::TYPE_FLOAT: case F::TYPE_FIXED32: case F::TYPE_SFIXED32: return 5;
      default: return 0;
    }
  }

  // Field `f` holding zero, as its own wire type carries it.
  static std::string Zero(const pb::FieldDescriptor* f) {
    const uint32_t key = static_cast<uint32_t>(f->number()) << 3;
    switch (OwnWireType(f)) {
      case 1: return Varint(key | 1) + std::string(8, '\0');
      case 5: return Varint(key | 5) + std::string(4, '\0');
      // One form serves both remaining wire types: the zero is the value of a varint and the
      // length of an empty string or message. String field 3 becomes 1A 00.
      default: return Varint(key | OwnWireType(f)) + Varint(0);
    }
  }

  // Field `f` under a wire type it may not have.
  static std::string WrongWireType(const pb::FieldDescriptor* f) {
    const uint32_t key = static_cast<uint32_t>(f->number()) << 3;
    // The value is complete for the wire type it claims, so a reader can still step over it and
    // find the next key.
    return OwnWireType(f) == 0 ? Varint(key | 5) + std::string(4, '\0') : Varint(key | 0) + Varint(1);
  }

  std::mt19937 rng_;
};

// The generated renderers read what encoders write and leave the rest to the
// general walk: for every type that has one, the text (or the error) is the
// one the general walk alone gives, for the encoder's wire form, for wire
// forms no encoder writes, and for corrupted ones.
TEST(RoundTripTest, GeneratedRenderersWriteWhatTheGeneralWalkWrites) {
  for (const pb::Descriptor* d : SchemaTypes()) {
    EXPECT_NE(Schema::Default().Table(d)->render, nullptr) << d->full_name() << " has no generated renderer";
  }
  Generator gen(20261221);
  WireVariants variants(5);
  std::mt19937 rng(9);
  int compared = 0;
  const registry::Registry& reg = registry::Global();
  for (const registry::Entry& e : reg.registration_order()) {
    if (e.kind != registry::Entry::Kind::kMessage) continue;
    const pb::Descriptor* d = reg.FindMessage(e.name);
    if (Schema::Default().Table(d)->render == nullptr) continue;
    const pb::Message* prototype = reg.FindMessageType(e.name)->prototype;
    for (int i = 0; i < 30; ++i) {
      std::unique_ptr<pb::Message> m(prototype->New());
      gen.Fill(m.get(), 0);
      const std::string wire = m->SerializeAsString();
      for (int k = 0; k < 4; ++k) {
        // Round 0 is the encoder's own form, 1 and 2 are variants, and 3 is a variant that is then
        // corrupted.
        std::string v = k == 0 ? wire : variants.Of(d, wire, 0);
        if (k == 3 && !v.empty()) {
          for (int n = static_cast<int>(rng() % 3) + 1; n > 0; --n) v[rng() % v.size()] = static_cast<char>(rng());
          // The new length is below the old one, so this cuts at least one byte and may leave
          // nothing.
          if (rng() % 2 == 0) v.resize(rng() % v.size());
        }
        std::string got, want;
        RenderStatus a = RenderTo(d, v, &got);
        RenderStatus b = RenderByGeneralWalk(d, v, &want);
        ASSERT_EQ(a.kind(), b.kind()) << e.name << ": " << a.message() << " / " << b.message();
        ASSERT_EQ(a.message(), b.message()) << e.name;
        // Compared even when both calls fail, so the text written before an error must match too.
        ASSERT_EQ(got, want) << e.name;
        ++compared;
      }
    }
  }
  // Each type with a renderer adds 30 times 4, or 120, comparisons, so passing takes at least 42
  // such types.
  EXPECT_GT(compared, 5000);
}

// Mutations of valid texts and random bytes must give a result or an error,
// never a crash (run under the sanitizers with -DKOVA_SANITIZE=ON).
TEST(RoundTripTest, MalformedInputNeverCrashes) {
  Generator gen(7);
  std::mt19937 rng(11);
  const std::string alphabet = "{}[]\":,\\ntrufalse0123456789.-+eE@/ \x01\xff";
  std::vector<const pb::Descriptor*> types = SchemaTypes();
  for (int round = 0; round < 3000; ++round) {
    const pb::Descriptor* d = types[rng() % types.size()];
    const pb::Message* prototype = registry::Global().FindMessageType(d->full_name())->prototype;
    std::unique_ptr<pb::Message> m(prototype->New());
    gen.Fill(m.get(), 0);
    std::string wire = m->SerializeAsString();
    StatusOr<std::string> text = Render(d, wire);
    std::string json = text.ok() ? *text : "{}";
    // Emptiness is tested before each edit, because an erase can remove the last characters and
    // the position is drawn modulo the size.
    for (int k = static_cast<int>(rng() % 4) + 1; k > 0 && !json.empty(); --k) {
      size_t at = rng() % json.size();
      switch (rng() % 3) {
        case 0: json[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: json.erase(at, 1 + rng() % 3); break;
        default: json.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    (void)Parse(json, d);
    // The wire is damaged only now, after the JSON text was rendered from the intact bytes, so
    // parser and renderer each get their own malformed input.
    for (int k = static_cast<int>(rng() % 4) + 1; k > 0 && !wire.empty(); --k) {
      wire[rng() % wire.size()] = static_cast<char>(rng());
    }
    if (rng() % 4 == 0 && !wire.empty()) wire.resize(rng() % wire.size());
    (void)Render(d, wire);
  }
}

}  // namespace
}  // namespace kova::json
