/*
 * Tests the conversion between protobuf wire bytes and JSON text in both directions, and the JSON
 * body of error replies. Most inputs for rendering are put together by hand from Varint, Tag and
 * Len, and the result is compared as exact text. Parsing is mostly checked by rendering the parsed
 * bytes again, so those cases depend on both directions. Well-known types such as Duration or
 * Value are reached by packing them into the Any parameter of a Transaction.Contract.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <pthread.h>

#include <functional>
#include <random>
#include <string>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Kova.pb.h"
#include "google/rpc/status.pb.h"
#include "registry/registry.h"

namespace kova::json {
namespace {

namespace pb = google::protobuf;

// Wire-form builders for inputs that protobuf's encoder never produces.
std::string Varint(uint64_t v) {
  // Seven bits go into each byte, lowest group first, and the top bit is set while more bytes
  // follow. 300 becomes 0xac 0x02; zero skips the loop and is written as the single byte 0x00.
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The field number sits above three bits of wire type: Tag(1, 2) is 0x0a and Tag(3, 0) is 0x18.
// The arguments are not checked, so field number zero and unmatched group tags can be written on
// purpose.
std::string Tag(int number, int wire_type) { return Varint(uint64_t(number) << 3 | wire_type); }
// Writes a length-delimited field, the form of strings, bytes, sub-messages, map entries and
// packed lists, so calls can be nested: Len(6, Len(1, "k") + VarintField(2, 1)) is an entry of map
// field 6 with key k and value 1. The length written is the payload's real size; the row with a
// wrong length joins Tag and Varint itself.
std::string Len(int number, const std::string& payload) { return Tag(number, 2) + Varint(payload.size()) + payload; }
// Takes the value unsigned. For a negative number the caller casts, so -5 is sign-extended to 64
// bits and takes ten bytes, which is also how protobuf writes negative int32 and int64 values.
std::string VarintField(int number, uint64_t v) { return Tag(number, 0) + Varint(v); }

// Sets the URL by hand instead of using PackFrom, so that tests can choose prefixes such as a bare
// slash and check that they are printed back unchanged.
std::string PackAny(const std::string& url, const pb::Message& m) {
  pb::Any any;
  any.set_type_url(url);
  any.set_value(m.SerializeAsString());
  return any.SerializeAsString();
}

// Builds the message that kWorkedJson spells out, so the two must be changed together. The
// explicit string lengths must match the bytes written in the literals.
protocol::Transaction WorkedTransaction() {
  protocol::TransferContract transfer;
  transfer.set_owner_address(std::string("\x41\x01\x02", 3));
  transfer.set_to_address(std::string("\x41\x03\x04", 3));
  transfer.set_amount(1000000);
  protocol::Transaction tx;
  auto* raw = tx.mutable_raw_data();
  raw->set_ref_block_bytes(std::string("\x12\x34", 2));
  raw->set_ref_block_hash(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  raw->set_expiration(1530000060000);
  auto* c = raw->add_contract();
  c->set_type(protocol::Transaction::Contract::TransferContract);
  c->mutable_parameter()->set_type_url("P/protocol.TransferContract");
  c->mutable_parameter()->set_value(transfer.SerializeAsString());
  raw->set_timestamp(1530000000000);
  tx.add_signature(std::string("\xaa\xbb\xcc", 3));
  // The empty element must not vanish: a list entry is kept even with all its fields at their
  // defaults, hence "ret":[{}] in the text.
  tx.add_ret();
  return tx;
}

// Shows the main output rules at once: fields in declaration order, 64-bit integers quoted, enum
// values by name, and the packed contract's fields laid out beside @type. Bytes are base64 with
// padding: 41 01 02 becomes QQEC and 12 34 becomes EjQ=.
constexpr char kWorkedJson[] =
    R"({"raw_data":{"ref_block_bytes":"EjQ=","ref_block_hash":"AQIDBAUGBwg=","expiration":"1530000060000",)"
    R"("contract":[{"type":"TransferContract","parameter":{"@type":"P/protocol.TransferContract",)"
    R"("owner_address":"QQEC","to_address":"QQME","amount":"1000000"}}],"timestamp":"1530000000000"},)"
    R"("signature":["qrvM"],"ret":[{}]})";

TEST(JsonTest, WorkedTransactionRendersAndParsesBack) {
  protocol::Transaction tx = WorkedTransaction();
  StatusOr<std::string> text = Render(tx);
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_EQ(*text, kWorkedJson);

  protocol::Transaction back;
  Status s = Parse(kWorkedJson, &back);
  ASSERT_TRUE(s.ok()) << s.message();
  // Compares the messages rather than their serialized bytes, and prints the parsed one on a
  // mismatch.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(tx, back)) << back.DebugString();
}


const pb::Descriptor* Type(const char* name) {
  const pb::Descriptor* d = registry::Global().FindMessage(name);
  // A fatal ASSERT needs a function returning void, so a missing type is only recorded here and
  // the null descriptor goes on to the caller.
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Seconds and nanos go in as given, without being normalised, so a test can pass mixed signs such
// as 1 and -500000000. The result is an Any's wire form, ready for ContractWith.
std::string Duration(int64_t s, int32_t n) {
  pb::Duration d;
  d.set_seconds(s);
  d.set_nanos(n);
  return PackAny("type.googleapis.com/google.protobuf.Duration", d);
}
std::string Timestamp(int64_t s, int32_t n) {
  pb::Timestamp t;
  t.set_seconds(s);
  t.set_nanos(n);
  return PackAny("type.googleapis.com/google.protobuf.Timestamp", t);
}
std::string NumberValue(double v) {
  pb::Value value;
  value.set_number_value(v);
  return PackAny("/google.protobuf.Value", value);
}
// A Transaction.Contract whose parameter is the given Any wire form.
std::string ContractWith(const std::string& any) { return Len(2, any); }

struct RenderCase {
  const char* name;
  const char* type;
  std::string wire;
  std::string want;  // the JSON text, or the error message
  // A row without a kind expects success. kUndecodable means that the bytes do not fit the message
  // type; kUnrenderable that they do, but the content has no JSON form, such as an Any of an
  // unknown type. An Any whose value does not decode is kUnrenderable as well, since the outer
  // message sees that value as plain bytes. When both apply, the decode error is reported even if
  // the other trouble comes earlier in the input.
  RenderStatus::Kind kind = RenderStatus::kOk;
};

// A number, bool or enum at zero is left out even if the wire carries it, while a bytes field
// present with length zero is kept, and so are list elements and map values at zero. Of a scalar
// seen twice the last one wins. A singular message seen twice is merged: expiration 5 with
// timestamp 1, followed by expiration 6, gives 6 and 1. Map keys come out in byte order, B before
// b, and a later entry with the same key replaces the earlier one.
TEST(JsonTest, RendersFromWire) {
  // Keys go in as b, a, c, and the expected text has them sorted.
  pb::Struct st;
  (*st.mutable_fields())["b"].set_bool_value(true);
  (*st.mutable_fields())["a"].mutable_list_value()->add_values()->set_string_value("x<");
  (*st.mutable_fields())["a"].mutable_list_value()->add_values()->set_null_value(pb::NULL_VALUE);
  (*st.mutable_fields())["c"].mutable_struct_value();
  // The type name is what follows the last slash of the URL, or the whole URL if there is none.
  // Messages with a special JSON form, like Any itself, go under a "value" member instead of being
  // spread beside @type, so the inner @type does not collide with the outer one.
  pb::Any inner;
  inner.set_type_url("type.googleapis.com/protocol.Return");
  pb::Any outer;
  outer.set_type_url("u/google.protobuf.Any");
  outer.set_value(inner.SerializeAsString());

  // The wire is written with bare field numbers, so read a row beside the message definition. A
  // version varint of 0x100000007 keeps its low 32 bits and prints 7. A packed 1 and 300, an
  // unpacked 2 and an empty packed block of the same field make [1,300,2]. A Value given a string
  // and then a bool keeps the bool. In the escapes row each invalid UTF-8 byte is replaced by
  // itself, so a lone 0xff and a sequence cut off after two bytes give three replacements.
  const RenderCase cases[] = {
      {"all defaults", "protocol.Return", "", "{}"},
      {"bool", "protocol.Return", VarintField(1, 1), R"({"result":true})"},
      {"explicit zero values", "protocol.Return", VarintField(1, 0) + VarintField(2, 0), "{}"},
      {"zero-length bytes is present", "protocol.Return", Len(3, ""), R"({"message":""})"},
      {"enum zero left out", "protocol.Transaction.Contract", VarintField(1, 0), "{}"},
      {"undeclared enum number", "protocol.Transaction.Contract", VarintField(1, 30), R"({"type":30})"},
      {"result with defaults", "protocol.Transaction", Len(5, ""), R"({"ret":[{}]})"},
      {"empty repeated bytes element", "protocol.Transaction", Len(2, "") + Len(2, "\x01"),
       R"({"signature":["","AQ=="]})"},
      {"zero-length singular bytes", "protocol.Account", Len(1, ""), R"({"account_name":""})"},
      {"empty sub-message", "protocol.Transaction", Len(1, ""), R"({"raw_data":{}})"},
      {"map in key order, zero values kept", "protocol.Account",
       Len(6, Len(1, "b") + VarintField(2, 0)) + Len(6, Len(1, "B") + VarintField(2, 5)),
       R"({"asset":{"B":"5","b":"0"}})"},
      {"map: a later entry wins, missing key is empty", "protocol.Account",
       Len(6, Len(1, "k") + VarintField(2, 1)) + Len(6, VarintField(2, 9)) + Len(6, Len(1, "k") + VarintField(2, 2)),
       R"({"asset":{"":"9","k":"2"}})"},
      {"map entries around an unknown field, fields on both sides", "protocol.Account",
       VarintField(4, 3) + Len(6, Len(1, "b") + VarintField(2, 1)) + VarintField(99, 1) +
           Len(6, Len(1, "a") + VarintField(2, 2)) + Len(7, ""),
       R"({"balance":"3","asset":{"a":"2","b":"1"},"frozen":[{}]})"},
      {"map entries split by another field", "protocol.Account",
       Len(6, Len(1, "a") + VarintField(2, 1)) + VarintField(8, 4) + Len(6, Len(1, "a") + VarintField(2, 5)),
       R"({"asset":{"a":"5"},"bandwidth":"4"})"},
      {"map entry that does not decode", "protocol.Account", Len(6, "\xff"),
       "proto: cannot parse invalid wire-format data", RenderStatus::kUndecodable},
      {"map with a wrong wire type", "protocol.Account", VarintField(4, 3) + VarintField(6, 1),
       "proto: field protocol.Account.asset has wire type 0, want 2", RenderStatus::kUndecodable},
      {"escapes", "protocol.Witness", Len(4, "a<b&c>\"\\/\n\r\t\x01\x7f\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xff\xe2\x82"),
       R"({"url":"a\u003cb\u0026c\u003e\"\\/\n\r\t\u0001)" "\x7f\xc3\xa9" R"(\u2028\u2029\ufffd\ufffd\ufffd"})"},
      {"negative numbers", "protocol.HelloMessage",
       VarintField(2, static_cast<uint64_t>(-5)) + VarintField(3, static_cast<uint64_t>(-5)),
       R"({"version":-5,"timestamp":"-5"})"},
      {"int32 reads the low 32 bits", "protocol.HelloMessage", VarintField(2, 0x100000007ull), R"({"version":7})"},
      {"declaration order whatever the wire order", "protocol.TransferContract",
       VarintField(3, 7) + Len(2, "\x02") + Len(1, "\x01"), R"({"owner_address":"AQ==","to_address":"Ag==","amount":"7"})"},
      {"last scalar wins", "protocol.TransferContract", VarintField(3, 7) + VarintField(3, 8), R"({"amount":"8"})"},
      {"singular message occurring twice is merged", "protocol.Transaction",
       Len(1, VarintField(8, 5) + VarintField(14, 1)) + Len(1, VarintField(8, 6) + Len(11, "")),
       R"({"raw_data":{"expiration":"6","contract":[{}],"timestamp":"1"}})"},
      {"unknown fields skipped", "protocol.TransferContract",
       VarintField(9, 1) + Tag(10, 1) + std::string(8, 'x') + Len(11, "zz") + Tag(12, 5) + "abcd" +
           Tag(13, 3) + VarintField(1, 1) + Tag(14, 3) + Tag(14, 4) + Tag(13, 4) + VarintField(3, 1),
       R"({"amount":"1"})"},
      {"packed and unpacked elements of one repeated field", "google.protobuf.SourceCodeInfo.Location",
       Len(1, Varint(1) + Varint(300)) + VarintField(1, 2) + Len(1, ""), R"({"path":[1,300,2]})"},
      {"oneof: the member seen last wins", "protocol.Transaction.Contract",
       ContractWith(Len(1, "/google.protobuf.Value") + Len(2, Len(3, "s") + VarintField(4, 1))),
       R"({"parameter":{"@type":"/google.protobuf.Value","value":true}})"},
      {"oneof: a message member occurring twice is merged", "protocol.Transaction.Contract",
       ContractWith(Len(1, "/google.protobuf.Value") +
                    Len(2, Len(5, Len(1, Len(1, "a") + Len(2, VarintField(4, 1)))) + Len(3, "x") +
                               Len(5, Len(1, Len(1, "b") + Len(2, VarintField(1, 0)))) +
                               Len(5, Len(1, Len(1, "c") + Len(2, Len(3, "<")))))),
       R"({"parameter":{"@type":"/google.protobuf.Value","value":{"b":null,"c":"\u003c"}}})"},
      {"any packing an empty message", "protocol.Transaction.Contract",
       ContractWith(PackAny("type.googleapis.com/protocol.WithdrawBalanceContract", protocol::WithdrawBalanceContract())),
       R"({"parameter":{"@type":"type.googleapis.com/protocol.WithdrawBalanceContract"}})"},
      {"any with a type URL without slash", "protocol.Transaction.Contract",
       ContractWith(Len(1, "protocol.Return") + Len(2, VarintField(1, 1))),
       R"({"parameter":{"@type":"protocol.Return","result":true}})"},
      {"any of an unknown type", "protocol.Transaction.Contract", ContractWith(Len(1, "x/protocol.Nope")),
       R"(unknown message type "protocol.Nope")", RenderStatus::kUnrenderable},
      {"any with an empty type URL", "protocol.Transaction.Contract", ContractWith(""),
       R"(unknown message type "")", RenderStatus::kUnrenderable},
      {"any naming a map entry", "protocol.Transaction.Contract", ContractWith(Len(1, "/protocol.Account.AssetEntry")),
       R"(unknown message type "protocol.Account.AssetEntry")", RenderStatus::kUnrenderable},
      {"any value that does not decode", "protocol.Transaction.Contract",
       ContractWith(Len(1, "/protocol.Return") + Len(2, "\x08")), "proto: cannot parse invalid wire-format data",
       RenderStatus::kUnrenderable},
      {"decode error wins over a render error before it", "protocol.Transaction",
       Len(1, Len(11, ContractWith(Len(1, "/protocol.Nope")))) + VarintField(2, 1),
       "proto: field protocol.Transaction.signature has wire type 0, want 2", RenderStatus::kUndecodable},
      {"wrong wire type", "protocol.TransferContract", VarintField(1, 1),
       "proto: field protocol.TransferContract.owner_address has wire type 0, want 2", RenderStatus::kUndecodable},
      {"truncated length", "protocol.TransferContract", Tag(1, 2) + Varint(5) + "ab",
       "proto: cannot parse invalid wire-format data", RenderStatus::kUndecodable},
      {"truncated varint", "protocol.TransferContract", Tag(3, 0) + "\x80", "proto: cannot parse invalid wire-format data",
       RenderStatus::kUndecodable},
      {"field number zero", "protocol.TransferContract", VarintField(0, 1), "proto: cannot parse invalid wire-format data",
       RenderStatus::kUndecodable},
      {"unmatched end group", "protocol.TransferContract", Tag(5, 4), "proto: cannot parse invalid wire-format data",
       RenderStatus::kUndecodable},
      {"bad sub-message", "protocol.Transaction", Len(1, "\xff"), "proto: cannot parse invalid wire-format data",
       RenderStatus::kUndecodable},
      {"duration", "protocol.Transaction.Contract", ContractWith(Duration(1, 500000000)),
       R"({"parameter":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.500s"}})"},
      {"timestamp", "protocol.Transaction.Contract", ContractWith(Timestamp(1530000000, 1000)),
       R"({"parameter":{"@type":"type.googleapis.com/google.protobuf.Timestamp","value":"2018-06-26T08:00:00.000001Z"}})"},
      {"struct", "protocol.Transaction.Contract", ContractWith(PackAny("/google.protobuf.Struct", st)),
       R"({"parameter":{"@type":"/google.protobuf.Struct","value":{"a":["x\u003c",null],"b":true,"c":{}}}})"},
      {"any in any", "protocol.Transaction.Contract", ContractWith(outer.SerializeAsString()),
       R"({"parameter":{"@type":"u/google.protobuf.Any","value":{"@type":"type.googleapis.com/protocol.Return"}}})"},
      {"value without kind", "protocol.Transaction.Contract", ContractWith(Len(1, "/google.protobuf.Value")),
       "nil Value", RenderStatus::kUnrenderable},
      {"google.rpc.Status resolves", "protocol.Transaction.Contract",
       ContractWith(Len(1, "/google.rpc.Status") + Len(2, VarintField(1, 5))),
       R"({"parameter":{"@type":"/google.rpc.Status","code":5}})"},
      {"empty is not registered", "protocol.Transaction.Contract", ContractWith(Len(1, "/google.protobuf.Empty")),
       R"(unknown message type "google.protobuf.Empty")", RenderStatus::kUnrenderable},
  };
  for (const RenderCase& c : cases) {
    std::string got;
    RenderStatus s = RenderTo(Type(c.type), c.wire, &got);
    if (c.kind == RenderStatus::kOk) {
      // An ASSERT returns from the whole test, so a case with the wrong status ends the run before
      // the cases after it, whereas a wrong text only fails its own case.
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.message();
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name << ": " << got;
      EXPECT_EQ(s.message(), c.want) << c.name;
      EXPECT_EQ(s.kind(), c.kind) << c.name;
      EXPECT_EQ(got, "") << c.name << ": a failed rendering leaves the output as it was";
    }
  }
}

// Numbers are written by digit count: both sides of every power of ten, in
// a 64-bit field (quoted, signed) and a 32-bit one.
TEST(JsonTest, RendersNumbersAtEveryDigitCount) {
  // Zero is the value that is left out of the output. The other three turn into -1, the lowest
  // int64 and the highest int64 once cast to signed.
  std::vector<uint64_t> values = {0, UINT64_MAX, uint64_t{1} << 63, (uint64_t{1} << 63) - 1};
  // The bound keeps p * 10 from overflowing: the last round has p = 10^18, and the next value,
  // 10^19, ends the loop.
  for (uint64_t p = 1; p <= UINT64_MAX / 10; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    // The next round adds the same number as its p - 1, so this line matters only in the last
    // round, where it gives nineteen nines.
    values.push_back(p * 10 - 1);
  }
  for (uint64_t v : values) {
    // The field is signed, so values from 2^63 up must print as negative numbers.
    std::string want64 = std::to_string(static_cast<int64_t>(v));
    StatusOr<std::string> got = Render(Type("protocol.TransferContract"), VarintField(3, v));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, v == 0 ? "{}" : R"({"amount":")" + want64 + R"("})") << v;
    got = Render(Type("protocol.HelloMessage"), VarintField(2, v));
    ASSERT_TRUE(got.ok());
    // The 32-bit field keeps the low half: 10^10 prints as 1410065408. The check for a left-out
    // field uses v32, not v, because 2^63 is not zero but has a zero low half and so gives {}.
    int32_t v32 = static_cast<int32_t>(v);
    EXPECT_EQ(*got, v32 == 0 ? "{}" : R"({"version":)" + std::to_string(v32) + "}") << v;
  }
}

// Strings are copied in steps of sixteen and eight bytes up to the first
// character that needs attention: each such character at every position of
// strings around those steps, as a string value and as a map key.
TEST(JsonTest, EscapesAtEveryPositionOfAString) {
  // "in" and "out" differ where an escape or a replacement is due. Rows where they are equal guard
  // the other side: characters that must pass through as they are, such as a valid two-byte letter
  // or the byte 0x7f.
  const struct {
    std::string in, out;
  } specials[] = {
      {"\"", "\\\""},       {"\\", "\\\\"},       {"\n", "\\n"},         {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},  {"<", "\\u003c"},     {">", "\\u003e"},      {"&", "\\u0026"},
      {"\xff", "\\ufffd"},  {"\xe2\x80\xa8", "\\u2028"}, {"\xc3\xa9", "\xc3\xa9"}, {"\x7f", "\x7f"},
      {" ", " "},           {"=", "="},           {"?", "?"},            {"$", "$"},  // neighbours of the five
  };
  // n counts the ordinary characters around the special one, and 40 covers two steps of sixteen
  // and one of eight. Each special character visits 861 combinations of length and position, once
  // in a value and once in a key.
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t at = 0; at <= n; ++at) {
      for (const auto& c : specials) {
        // Different letters on the two sides show up text that was copied from the wrong side.
        const std::string in = std::string(at, 'a') + c.in + std::string(n - at, 'b');
        const std::string out = std::string(at, 'a') + c.out + std::string(n - at, 'b');
        StatusOr<std::string> value = Render(Type("protocol.Witness"), Len(4, in));
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(*value, R"({"url":")" + out + R"("})") << n << " " << at;
        // Inside the map entry field 1 is the key and field 2 the value, so here the same string
        // is written as a member name.
        StatusOr<std::string> key = Render(Type("protocol.Account"), Len(6, Len(1, in) + VarintField(2, 1)));
        ASSERT_TRUE(key.ok());
        EXPECT_EQ(*key, R"({"asset":{")" + out + R"(":"1"}})") << n << " " << at;
      }
    }
  }
}

// Rendering over a kept body writes exactly the text, whatever the body held
// and however its size compares with the text's.
TEST(JsonTest, RenderIntoOverwritesWhatTheRoomHeld) {
  std::string wire = Len(1, "\x41\x01") + Len(2, std::string(300, '\x7f')) + VarintField(3, 1530000000000);
  StatusOr<std::string> want = Render(Type("protocol.TransferContract"), wire);
  ASSERT_TRUE(want.ok());
  // The sizes sit below, just around and far above the length of the text, so both growing and
  // cutting the body are tried. The filler # does not occur in the expected text, so a leftover
  // would show.
  for (size_t held : {size_t{0}, size_t{10}, want->size() - 1, want->size(), want->size() + 1, size_t{100000}}) {
    std::string room(held, '#');
    ASSERT_TRUE(RenderInto(Type("protocol.TransferContract"), wire, &room).ok());
    EXPECT_EQ(room, *want) << held;
  }
  std::string room(50, '#');
  // A bytes field with a varint wire type fails to decode. Only the status is checked; unlike for
  // RenderTo above, nothing is pinned about what the room holds afterwards.
  EXPECT_FALSE(RenderInto(Type("protocol.TransferContract"), VarintField(1, 1), &room).ok());
}

// Fractions have three, six or nine digits, the fewest of these that hold the nanoseconds: 1000 ns
// prints as .000001 and 1 ns as .000000001. Seconds and nanos are added with their signs, so 1 and
// -500000000 give 0.500s. For doubles, 0.000001 is still written out while 1e-7 takes an exponent,
// and at the upper end the exponent starts at 1e21. NaN and infinity become quoted strings.
TEST(JsonTest, RendersDurationsTimestampsAndNumbersExactly) {
  const struct {
    std::string wire, want;
  } cases[] = {
      {Duration(1, 0), "\"1.000s\""},
      {Duration(0, 1000), "\"0.000001s\""},
      {Duration(0, 1), "\"0.000000001s\""},
      {Duration(-1, -500000000), "\"-1.500s\""},
      {Duration(0, -1000000), "\"-0.001s\""},
      {Duration(1, -500000000), "\"0.500s\""},
      {Duration(0, 0), "\"0.000s\""},
      // Beyond what a double carries exactly.
      {Duration(315576000000, 999999999), "\"315576000000.999999999s\""},
      {Duration(INT64_MAX, 0), "\"9223372036854775807.000s\""},
      {Timestamp(0, 0), "\"1970-01-01T00:00:00.000Z\""},
      {Timestamp(-1, 0), "\"1969-12-31T23:59:59.000Z\""},
      {Timestamp(951782400, 120000000), "\"2000-02-29T00:00:00.120Z\""},
      {Timestamp(253402300799, 999999999), "\"9999-12-31T23:59:59.999999999Z\""},
      {NumberValue(1.5), "1.5"},
      {NumberValue(100), "100"},
      {NumberValue(-0.25), "-0.25"},
      {NumberValue(1e-7), "1e-7"},
      {NumberValue(0.000001), "0.000001"},
      {NumberValue(1e21), "1e+21"},
      {NumberValue(123456789012345680000.0), "123456789012345680000"},
      {NumberValue(std::nan("")), "\"NaN\""},
      {NumberValue(-INFINITY), "\"-Infinity\""},
  };
  for (const auto& c : cases) {
    StatusOr<std::string> got = Render(Type("protocol.Transaction.Contract"), ContractWith(c.wire));
    ASSERT_TRUE(got.ok()) << got.status().message();
    // Only the Any's value member matters here, so it is cut out of the full text. The type URL
    // cannot match, since the search includes the quotes and the colon.
    size_t at = got->find("\"value\":");
    ASSERT_NE(at, std::string::npos) << *got;
    // The label has 8 characters and two closing braces follow the value, hence the 8 and the 10.
    // With the number 1.5, the text from the label to the end has 13 characters, which leaves 3.
    EXPECT_EQ(got->substr(at + 8, got->size() - at - 10), c.want);
  }
}

// Runs `fn` on a thread with a small stack: deep input must not depend on the
// caller's stack size.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // This is 524288 bytes. A converter that called itself once per level would have only about 100
  // bytes of stack for each of 5000 levels, so such recursion would run out here.
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t t;
  // pthread_create takes a plain function, so the callable travels through the void pointer. It is
  // the caller's object, not a copy, and stays valid because the join below comes before this
  // function returns.
  ASSERT_EQ(pthread_create(&t, &attr, [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  }, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// The two wire inputs, with 4998 and 5001 levels, lie on either side of the bound without fixing
// its exact place. The refusal must come back as an error status, not as an exhausted stack.
TEST(JsonTest, NestingUpToTheBoundWorksAndBeyondIsRefused) {
  // Wire: ListValue inside Value inside ListValue ..., from the inside out.
  auto nested = [](int levels) {
    // Starts with the innermost value. Each round wraps it as the single element (field 1) of a
    // ListValue, which becomes field 6 of a new Value, so one level adds two messages on the wire.
    std::string v = VarintField(4, 1);  // a Value holding true
    for (int i = 0; i < levels; ++i) v = Len(6, Len(1, v));
    return ContractWith(Len(1, "/google.protobuf.Value") + Len(2, v));
  };
  // 4990 brackets stay under the bound. The text is already in the form that Render writes, so it
  // can be compared unchanged after the round trip.
  const std::string deep_json = "{\"parameter\":{\"@type\":\"/google.protobuf.Value\",\"value\":" +
                                std::string(4990, '[') + std::string(4990, ']') + "}}";
  // An ASSERT in here returns from the lambda only, not from the test.
  OnSmallStack([&] {
    StatusOr<std::string> ok = Render(Type("protocol.Transaction.Contract"), nested(4998));
    EXPECT_TRUE(ok.ok()) << ok.status().message();
    StatusOr<std::string> deep = Render(Type("protocol.Transaction.Contract"), nested(5001));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.status().message(), "proto: exceeded maximum nesting depth");
    StatusOr<std::string> wire = Parse(deep_json, Type("protocol.Transaction.Contract"));
    ASSERT_TRUE(wire.ok()) << wire.status().message();
    StatusOr<std::string> back = Render(Type("protocol.Transaction.Contract"), *wire);
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(*back, deep_json);
  });
}

// A detail whose type does not resolve or whose bytes do not decode is left out, and the rest of
// the body is still written. One that decodes but has no JSON form makes the whole body fail, as
// the reply tests show with a Value of no kind.
TEST(JsonTest, ErrorBody) {
  protocol::Return ret;
  ret.set_result(true);
  std::vector<StatusDetail> details = {
      {"type.googleapis.com/protocol.Return", ret.SerializeAsString()},
      {"protocol.Return", ret.SerializeAsString()},           // no "/": left out
      {"x/protocol.Nope", ""},                                // unknown: left out
      {"other.prefix/protocol.Return", "\x08"},               // does not decode: left out
      {"other.prefix/protocol.Return", ""},                   // packed again, standard prefix
  };
  std::vector<std::string> dropped;
  StatusOr<std::string> body = RenderErrorBody("bad <thing>", 5, details, &dropped);
  ASSERT_TRUE(body.ok()) << body.status().message();
  // The URL is not copied through: the last detail arrives with the prefix other.prefix and is
  // printed with type.googleapis.com.
  EXPECT_EQ(*body,
            R"({"error":"bad \u003cthing\u003e","code":5,"details":[{"@type":"type.googleapis.com/protocol.Return",)"
            R"("result":true},{"@type":"type.googleapis.com/protocol.Return"}]})");
  // Three details are missing from the body but one entry is expected here, so a detail can be
  // left out without being reported in dropped.
  EXPECT_EQ(dropped.size(), 1u);
  // The last argument may be omitted. Defaults vanish here as they do in messages, so an empty
  // text with code 0 gives {}, while a number outside the known codes, such as 17, is printed as
  // it is.
  EXPECT_EQ(*RenderErrorBody("x", 3, {}), R"({"error":"x","code":3})");
  EXPECT_EQ(*RenderErrorBody("", 2, {}), R"({"code":2})");
  EXPECT_EQ(*RenderErrorBody("", 0, {}), "{}");
  EXPECT_EQ(*RenderErrorBody("y", 17, {}), R"({"error":"y","code":17})");
  Marshaler m;
  EXPECT_EQ(m.ContentType(), "application/json");
}

// Rendering the parsed result again gives one spelling to compare: names as declared, 64-bit
// numbers quoted, defaults left out. It also hides some differences: an amount of "-0" and an
// absent amount both end as {}.
struct ParseCase {
  const char* type;
  std::string json;
  std::string want;  // the parsed message rendered again, or the error text
  bool error = false;
};

// Only the first JSON value is read, so text after the closing brace is ignored. Unknown names are
// skipped, though their values must still be valid JSON. Of two equal names the last wins, but
// ownerAddress beats owner_address in either order. Conversion errors need not follow the order of
// the text: with a bad amount written before a bad owner_address, the error is the one about
// owner_address, which is declared first. Null leaves a field unset, yet inside a list it makes an
// empty element.
TEST(JsonTest, ParsesBodies) {
  // The outer object counts as one level, so 9999 arrays make 10000 and pass, while 10000 arrays
  // make 10001 and fail. The member x is unknown, which shows that the bound holds for skipped
  // values too; the amount after it shows that parsing carries on at the right place.
  const std::string deep_ok = "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"amount\":2}";
  const std::string too_deep = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  // T offers bytes and int64 fields. C offers an enum and the Any parameter through which the
  // well-known types are reached.
  const char* T = "protocol.TransferContract";
  const char* C = "protocol.Transaction.Contract";
  const ParseCase cases[] = {
      // The request as a whole.
      {T, "null", "{}"},
      {T, " {} ", "{}"},
      {T, "", "EOF", true},
      {T, " \r\n\t", "EOF", true},
      {T, "{", "unexpected EOF", true},
      {T, R"({"amount":1)", "unexpected EOF", true},
      {T, R"({"amount":tr)", "unexpected EOF", true},
      {T, "[]", "json: cannot unmarshal array into message of type protocol.TransferContract", true},
      {T, R"("x")", "json: cannot unmarshal string into message of type protocol.TransferContract", true},
      {T, "5", "json: cannot unmarshal number into message of type protocol.TransferContract", true},
      {T, R"({"amount":5} trailing {{{ not json)", R"({"amount":"5"})"},
      {T, R"({"amount":5}{"amount":6})", R"({"amount":"5"})"},
      // The two spellings of the same request.
      {T, R"({"owner_address":"QQEC","to_address":"QQME","amount":1000000})",
       R"({"owner_address":"QQEC","to_address":"QQME","amount":"1000000"})"},
      {T, R"({"ownerAddress":"QQEC","toAddress":"QQME","amount":"1000000"})",
       R"({"owner_address":"QQEC","to_address":"QQME","amount":"1000000"})"},
      // 64-bit integers.
      {T, R"({"amount":"1000000"})", R"({"amount":"1000000"})"},
      {T, R"({"amount":" 1000000 "})", R"({"amount":"1000000"})"},
      {T, R"({"amount":-9223372036854775808})", R"({"amount":"-9223372036854775808"})"},
      {T, R"({"amount":"null"})", "{}"},
      {T, R"({"amount":1e6})", "json: cannot unmarshal number 1e6 into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":"1e6"})", "json: cannot unmarshal number 1e6 into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":1.0})", "json: cannot unmarshal number 1.0 into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":"9223372036854775807"})", R"({"amount":"9223372036854775807"})"},
      {T, R"({"amount":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":"99999999999999999999"})",
       "json: cannot unmarshal number 99999999999999999999 into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":"-0"})", "{}"},
      {T, R"({"amount":"007"})", "invalid character '0' after top-level value", true},
      {T, R"({"amount":""})", "unexpected end of JSON input", true},
      {T, R"({"amount":"abc"})", "invalid character 'a' looking for beginning of value", true},
      {T, R"({"amount":"12 3"})", "invalid character '3' after top-level value", true},
      {T, R"({"amount":"-"})", "invalid character ' ' in numeric literal", true},
      {T, R"({"amount":"1."})", "invalid character ' ' after decimal point in numeric literal", true},
      {T, R"({"amount":"tr"})", "invalid character ' ' in literal true (expecting 'u')", true},
      {T, R"({"amount":"\u0031"})", R"(invalid character '\\' looking for beginning of value)", true},
      {T, R"({"amount":"true"})", "json: cannot unmarshal bool into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":true})", "json: cannot unmarshal bool into field protocol.TransferContract.amount of type int64", true},
      {T, R"({"amount":{}})", "json: cannot unmarshal object into field protocol.TransferContract.amount of type int64", true},
      // 32-bit integers and booleans.
      {"protocol.VoteAssetContract", R"({"count":5,"support":true})", R"({"support":true,"count":5})"},
      {"protocol.VoteAssetContract", R"({"count":"5"})",
       "json: cannot unmarshal string into field protocol.VoteAssetContract.count of type int32", true},
      {"protocol.VoteAssetContract", R"({"count":3000000000})",
       "json: cannot unmarshal number 3000000000 into field protocol.VoteAssetContract.count of type int32", true},
      {"protocol.VoteAssetContract", R"({"count":-2147483648})", R"({"count":-2147483648})"},
      {"protocol.VoteAssetContract", R"({"count":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field protocol.VoteAssetContract.count of type int32", true},
      {"protocol.VoteAssetContract", R"({"support":"true"})",
       "json: cannot unmarshal string into field protocol.VoteAssetContract.support of type bool", true},
      {"protocol.VoteAssetContract", R"({"vote_address":"QQ=="})",
       "json: cannot unmarshal string into field protocol.VoteAssetContract.vote_address of type repeated bytes", true},
      {"protocol.VoteAssetContract", R"({"vote_address":["QQ==",null,""],"voteAddress":["AQ=="]})",
       R"({"vote_address":["AQ=="]})"},
      {"protocol.VoteAssetContract", R"({"vote_address":["QQ==",null,""]})", R"({"vote_address":["QQ==","",""]})"},
      // Names.
      {T, R"({"owner_address":"QQEC","ownerAddress":"QQME"})", R"({"owner_address":"QQME"})"},
      {T, R"({"ownerAddress":"QQME","owner_address":"QQEC"})", R"({"owner_address":"QQME"})"},
      {T, R"({"amount":5,"amount":6})", R"({"amount":"6"})"},
      {T, R"({"amount":5,"amout":6,"Amount":7})", R"({"amount":"5"})"},
      {T, R"({"\u0061mount":5})", R"({"amount":"5"})"},
      {T, R"({"x":{"y":[1,{"z":null}]},"amount":5})", R"({"amount":"5"})"},
      {T, R"({"amount":"x","owner_address":"!"})", "illegal base64 data at input byte 0", true},
      // Bytes.
      {T, R"({"owner_address":"EjQ"})", "illegal base64 data at input byte 0", true},
      {T, R"({"owner_address":"-_8="})", "illegal base64 data at input byte 0", true},
      {T, R"({"owner_address":"Ej\nQ="})", R"({"owner_address":"EjQ="})"},
      {T, R"({"owner_address":"EjQ=EjQ="})", "illegal base64 data at input byte 4", true},
      {T, R"({"owner_address":""})", "{}"},
      {T, R"({"owner_address":5})",
       "json: cannot unmarshal number into field protocol.TransferContract.owner_address of type bytes", true},
      // Enumerations.
      {C, R"({"type":"TransferContract"})", R"({"type":"TransferContract"})"},
      {C, R"({"type":1})", R"({"type":"TransferContract"})"},
      {C, R"({"type":30})", R"({"type":30})"},
      {C, R"({"type":"transferContract"})",
       R"(unknown value "transferContract" for enum protocol.Transaction_Contract_ContractType)", true},
      {C, R"({"type":"1"})", R"(unknown value "1" for enum protocol.Transaction_Contract_ContractType)", true},
      {C, R"({"type":"Transfer\u0043ontract"})",
       R"(unknown value "Transfer\\u0043ontract" for enum protocol.Transaction_Contract_ContractType)", true},
      {C, R"({"type":1.5})",
       "json: cannot unmarshal number 1.5 into field protocol.Transaction.Contract.type of type "
       "protocol.Transaction_Contract_ContractType", true},
      {"protocol.Transaction.Result", R"({"ret":"FAILED"})", R"({"ret":"FAILED"})"},
      {"protocol.Transaction.Result", R"({"ret":"X"})", R"(unknown value "X" for enum protocol.Transaction_ResultCode)", true},
      // Null and sub-messages.
      {"protocol.Account", R"({"balance":null,"votes":null,"asset":null})", "{}"},
      {"protocol.Transaction", R"({"raw_data":null})", "{}"},
      {"protocol.Transaction", R"({"raw_data":{}})", R"({"raw_data":{}})"},
      {"protocol.Transaction", R"({"raw_data":[]})",
       "json: cannot unmarshal array into field protocol.Transaction.raw_data of type protocol.Transaction.raw", true},
      {"protocol.Transaction", R"({"ret":[{},null]})", R"({"ret":[{},{}]})"},
      // Maps.
      {"protocol.Account", R"({"asset":{"b":"0","B":5,"b":1}})", R"({"asset":{"B":"5","b":"1"}})"},
      {"protocol.Account", R"({"asset":{"a":"x","a":2}})", R"({"asset":{"a":"2"}})"},
      // Keys are decoded: bytes that are not UTF-8 become U+FFFD; an escape and
      // the character itself are the same key.
      {"protocol.Account", "{\"asset\":{\"\xff\":1,\"\xc3\xa9\":2,\"\\u00e9\":3}}",
       "{\"asset\":{\"\xc3\xa9\":\"3\",\"\xef\xbf\xbd\":\"1\"}}"},
      {"protocol.Account", R"({"asset":[]})",
       "json: cannot unmarshal array into field protocol.Account.asset of type map<string, int64>", true},
      // Strings.
      {"protocol.Witness", R"({"url":"a\u003cb\ud83d\ude00\ud800x\/"})", R"({"url":"a\u003cb)" "\xf0\x9f\x98\x80\xef\xbf\xbd" R"(x/"})"},
      {"protocol.Witness", "{\"url\":\"\xff\"}", "{\"url\":\"\xef\xbf\xbd\"}"},
      {"protocol.Witness", R"({"url":5})", "json: cannot unmarshal number into field protocol.Witness.url of type string", true},
      // Any.
      {C, R"({"parameter":{"@type":"protocol.TransferContract","amount":"7"}})",
       R"({"parameter":{"@type":"protocol.TransferContract","amount":"7"}})"},
      {C, R"({"parameter":{"amount":"7","@type":"x/y/protocol.TransferContract","toAddress":"QQ=="}})",
       R"({"parameter":{"@type":"x/y/protocol.TransferContract","to_address":"QQ==","amount":"7"}})"},
      {C, R"({"parameter":{"@type":"/protocol.WithdrawBalanceContract"}})",
       R"({"parameter":{"@type":"/protocol.WithdrawBalanceContract"}})"},
      {C, R"({"parameter":{"amount":"7"}})", "Any JSON doesn't have '@type'", true},
      {C, R"({"parameter":{"@type":null}})", "Any JSON doesn't have '@type'", true},
      {C, R"({"parameter":{"@type":5}})", R"(can't unmarshal Any's '@type': "5")", true},
      {C, R"({"parameter":{"@type":{"a":"b"}}})", R"(can't unmarshal Any's '@type': "{\"a\":\"b\"}")", true},
      {C, R"({"parameter":{"@type":"t/protocol.Nope"}})", R"(unknown message type "protocol.Nope")", true},
      {C, R"({"parameter":{"@type":""}})", R"(unknown message type "")", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Empty"}})", R"(unknown message type "google.protobuf.Empty")", true},
      {C, R"({"parameter":{"@type":"/protocol.TransferContract","amount":1.5}})",
       "can't unmarshal Any nested proto protocol.TransferContract: json: cannot unmarshal number 1.5 into field "
       "protocol.TransferContract.amount of type int64", true},
      {C, R"({"parameter":5})",
       "json: cannot unmarshal number into field protocol.Transaction.Contract.parameter of type google.protobuf.Any", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Duration"}})", "Any JSON doesn't have 'value'", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Duration","value":"1h2m0.5s"}})",
       R"({"parameter":{"@type":"/google.protobuf.Duration","value":"3720.500s"}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Duration","value":"-300ms"}})",
       R"({"parameter":{"@type":"/google.protobuf.Duration","value":"-0.300s"}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Duration","value":"1x"}})",
       R"(can't unmarshal Any nested proto google.protobuf.Duration: bad Duration: time: unknown unit "x" in duration "1x")", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Duration","value":"1"}})",
       R"(can't unmarshal Any nested proto google.protobuf.Duration: bad Duration: time: missing unit in duration "1")", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Duration","value":".s"}})",
       R"(can't unmarshal Any nested proto google.protobuf.Duration: bad Duration: time: invalid duration ".s")", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Timestamp","value":"2018-06-26T08:00:00.5+01:00"}})",
       R"({"parameter":{"@type":"/google.protobuf.Timestamp","value":"2018-06-26T07:00:00.500Z"}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Timestamp","value":"2018-02-30T00:00:00Z"}})",
       R"(can't unmarshal Any nested proto google.protobuf.Timestamp: bad Timestamp: parsing time "2018-02-30T00:00:00Z": day out of range)", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Timestamp","value":"2018-06-26 08:00:00Z"}})",
       R"(can't unmarshal Any nested proto google.protobuf.Timestamp: bad Timestamp: parsing time "2018-06-26 08:00:00Z" as "2006-01-02T15:04:05.999999999Z07:00": cannot parse " 08:00:00Z" as "T")", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Struct","value":{"a":[1,"x",null,true,{"b":{}}],"c":-2.5e-7}}})",
       R"({"parameter":{"@type":"/google.protobuf.Struct","value":{"a":[1,"x",null,true,{"b":{}}],"c":-2.5e-7}}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Struct","value":[]}})",
       "can't unmarshal Any nested proto google.protobuf.Struct: bad StructValue: json: cannot unmarshal array into "
       "message of type google.protobuf.Struct", true},
      {C, R"({"parameter":{"@type":"/google.protobuf.Struct","value":{"k":1e999}}})",
       R"(can't unmarshal Any nested proto google.protobuf.Struct: bad value in StructValue for key "k": unrecognized type for Value "1e999")", true},
      // Value strings are any JSON string, every escape included.
      {C, R"({"parameter":{"@type":"/google.protobuf.Value","value":"a\/b"}})",
       R"({"parameter":{"@type":"/google.protobuf.Value","value":"a/b"}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Struct","value":{"\ud83d\ude00":["\ud83d\ude00\u00e9\/"]}}})",
       "{\"parameter\":{\"@type\":\"/google.protobuf.Struct\",\"value\":{\"\xf0\x9f\x98\x80\":[\"\xf0\x9f\x98\x80\xc3\xa9/\"]}}}"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Value","value":null}})",
       R"({"parameter":{"@type":"/google.protobuf.Value","value":null}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.ListValue","value":[[],{}]}})",
       R"({"parameter":{"@type":"/google.protobuf.ListValue","value":[[],{}]}})"},
      {C, R"({"parameter":{"@type":"/google.protobuf.Any","value":{"@type":"/protocol.Return","result":true}}})",
       R"({"parameter":{"@type":"/google.protobuf.Any","value":{"@type":"/protocol.Return","result":true}}})"},
      // Syntax, one case per context.
      {T, R"({"a" 1})", "invalid character '1' after object key", true},
      {T, R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", true},
      {T, R"({"a":[1 2]})", "invalid character '2' after array element", true},
      {T, R"({1:2})", "invalid character '1' looking for beginning of object key string", true},
      {T, R"({"a":1,})", "invalid character '}' looking for beginning of object key string", true},
      {T, R"({"a":x})", "invalid character 'x' looking for beginning of value", true},
      {T, R"({"a":[1,]})", "invalid character ']' looking for beginning of value", true},
      {T, "{\"a\":\"\x01\"}", R"(invalid character '\x01' in string literal)", true},
      {T, "{\"a\":\"\n\"}", R"(invalid character '\n' in string literal)", true},
      {T, R"({"a":"\q"})", "invalid character 'q' in string escape code", true},
      {T, R"({"a":"\u12x4"})", R"(invalid character 'x' in \u hexadecimal character escape)", true},
      {T, R"({"a":-x})", "invalid character 'x' in numeric literal", true},
      {T, R"({"a":1.x})", "invalid character 'x' after decimal point in numeric literal", true},
      {T, R"({"a":1e+x})", "invalid character 'x' in exponent of numeric literal", true},
      {T, R"({"a":01})", "invalid character '1' after object key:value pair", true},
      {T, R"({"a":tx})", "invalid character 'x' in literal true (expecting 'r')", true},
      {T, R"({"a":fals})", "invalid character '}' in literal false (expecting 'e')", true},
      {T, R"({"a":nul})", "invalid character '}' in literal null (expecting 'l')", true},
      {T, R"({"a":'x'})", R"(invalid character '\'' looking for beginning of value)", true},
      {T, "\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value", true},
      {T, "\xa0{}", R"(invalid character '\u00a0' looking for beginning of value)", true},
      {C, "{\"type\":\"\xe2\x80\x83Transfer\xc2\xa0\"}",
       R"(unknown value "\u2003Transfer\u00a0" for enum protocol.Transaction_Contract_ContractType)", true},
      {T, "{\"amount\":5,\"x\":[}", "invalid character '}' looking for beginning of value", true},
      // Nesting.
      {T, deep_ok, R"({"amount":"2"})"},
      {T, too_deep, "invalid character '[' exceeded max depth", true},
  };
  for (const ParseCase& c : cases) {
    // Parse is given a descriptor here and returns wire bytes, so a row can name its type by a
    // string instead of needing a generated class.
    StatusOr<std::string> wire = Parse(c.json, Type(c.type));
    if (c.error) {
      ASSERT_FALSE(wire.ok()) << c.json;
      // The error text is compared in full. Only the echoed input is cut, because the nesting rows
      // run to about 20000 characters.
      EXPECT_EQ(wire.status().message(), c.want) << c.json.substr(0, 200);
      // Syntax errors, type mismatches and unknown Any types in the table all carry this one code,
      // which the gateway's status table turns into 400.
      EXPECT_EQ(wire.status().code(), Code::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(wire.ok()) << c.json.substr(0, 200) << ": " << wire.status().message();
    // A row can fail here through either direction. The worked transaction test is the one that
    // compares a parsed result with a message built by protobuf itself.
    StatusOr<std::string> again = Render(Type(c.type), *wire);
    ASSERT_TRUE(again.ok()) << c.json << ": " << again.status().message();
    EXPECT_EQ(*again, c.want) << c.json.substr(0, 200);
  }
}

}  // namespace
}  // namespace kova::json
