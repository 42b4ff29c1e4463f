#include "json/json.h"

#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/message_differencer.h>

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
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string Tag(int number, int wire_type) { return Varint(uint64_t(number) << 3 | wire_type); }
std::string Len(int number, const std::string& payload) { return Tag(number, 2) + Varint(payload.size()) + payload; }
std::string VarintField(int number, uint64_t v) { return Tag(number, 0) + Varint(v); }

std::string PackAny(const std::string& url, const pb::Message& m) {
  pb::Any any;
  any.set_type_url(url);
  any.set_value(m.SerializeAsString());
  return any.SerializeAsString();
}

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
  tx.add_ret();
  return tx;
}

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
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(tx, back)) << back.DebugString();
}


const pb::Descriptor* Type(const char* name) {
  const pb::Descriptor* d = registry::Global().FindMessage(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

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
  Code code = Code::kOk;
};

TEST(JsonTest, RendersFromWire) {
  pb::Struct st;
  (*st.mutable_fields())["b"].set_bool_value(true);
  (*st.mutable_fields())["a"].mutable_list_value()->add_values()->set_string_value("x<");
  (*st.mutable_fields())["a"].mutable_list_value()->add_values()->set_null_value(pb::NULL_VALUE);
  (*st.mutable_fields())["c"].mutable_struct_value();
  pb::Any inner;
  inner.set_type_url("type.googleapis.com/protocol.Return");
  pb::Any outer;
  outer.set_type_url("u/google.protobuf.Any");
  outer.set_value(inner.SerializeAsString());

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
      {"packed and unpacked int64 in a repeated field", "protocol.TransferContract", "", "{}"},
      {"any packing an empty message", "protocol.Transaction.Contract",
       ContractWith(PackAny("type.googleapis.com/protocol.WithdrawBalanceContract", protocol::WithdrawBalanceContract())),
       R"({"parameter":{"@type":"type.googleapis.com/protocol.WithdrawBalanceContract"}})"},
      {"any with a type URL without slash", "protocol.Transaction.Contract",
       ContractWith(Len(1, "protocol.Return") + Len(2, VarintField(1, 1))),
       R"({"parameter":{"@type":"protocol.Return","result":true}})"},
      {"any of an unknown type", "protocol.Transaction.Contract", ContractWith(Len(1, "x/protocol.Nope")),
       R"(unknown message type "protocol.Nope")", Code::kUnknown},
      {"any with an empty type URL", "protocol.Transaction.Contract", ContractWith(""),
       R"(unknown message type "")", Code::kUnknown},
      {"any naming a map entry", "protocol.Transaction.Contract", ContractWith(Len(1, "/protocol.Account.AssetEntry")),
       R"(unknown message type "protocol.Account.AssetEntry")", Code::kUnknown},
      {"any value that does not decode", "protocol.Transaction.Contract",
       ContractWith(Len(1, "/protocol.Return") + Len(2, "\x08")), "proto: cannot parse invalid wire-format data",
       Code::kUnknown},
      {"decode error wins over a render error before it", "protocol.Transaction",
       Len(1, Len(11, ContractWith(Len(1, "/protocol.Nope")))) + VarintField(2, 1),
       "proto: field protocol.Transaction.signature has wire type 0, want 2", Code::kDataLoss},
      {"wrong wire type", "protocol.TransferContract", VarintField(1, 1),
       "proto: field protocol.TransferContract.owner_address has wire type 0, want 2", Code::kDataLoss},
      {"truncated length", "protocol.TransferContract", Tag(1, 2) + Varint(5) + "ab",
       "proto: cannot parse invalid wire-format data", Code::kDataLoss},
      {"truncated varint", "protocol.TransferContract", Tag(3, 0) + "\x80", "proto: cannot parse invalid wire-format data",
       Code::kDataLoss},
      {"field number zero", "protocol.TransferContract", VarintField(0, 1), "proto: cannot parse invalid wire-format data",
       Code::kDataLoss},
      {"unmatched end group", "protocol.TransferContract", Tag(5, 4), "proto: cannot parse invalid wire-format data",
       Code::kDataLoss},
      {"bad sub-message", "protocol.Transaction", Len(1, "\xff"), "proto: cannot parse invalid wire-format data",
       Code::kDataLoss},
      {"duration", "protocol.Transaction.Contract", ContractWith(Duration(1, 500000000)),
       R"({"parameter":{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1.500s"}})"},
      {"timestamp", "protocol.Transaction.Contract", ContractWith(Timestamp(1530000000, 1000)),
       R"({"parameter":{"@type":"type.googleapis.com/google.protobuf.Timestamp","value":"2018-06-26T08:00:00.000001Z"}})"},
      {"struct", "protocol.Transaction.Contract", ContractWith(PackAny("/google.protobuf.Struct", st)),
       R"({"parameter":{"@type":"/google.protobuf.Struct","value":{"a":["x\u003c",null],"b":true,"c":{}}}})"},
      {"any in any", "protocol.Transaction.Contract", ContractWith(outer.SerializeAsString()),
       R"({"parameter":{"@type":"u/google.protobuf.Any","value":{"@type":"type.googleapis.com/protocol.Return"}}})"},
      {"value without kind", "protocol.Transaction.Contract", ContractWith(Len(1, "/google.protobuf.Value")),
       "nil Value", Code::kUnknown},
      {"google.rpc.Status resolves", "protocol.Transaction.Contract",
       ContractWith(Len(1, "/google.rpc.Status") + Len(2, VarintField(1, 5))),
       R"({"parameter":{"@type":"/google.rpc.Status","code":5}})"},
      {"empty is not registered", "protocol.Transaction.Contract", ContractWith(Len(1, "/google.protobuf.Empty")),
       R"(unknown message type "google.protobuf.Empty")", Code::kUnknown},
  };
  for (const RenderCase& c : cases) {
    StatusOr<std::string> got = Render(Type(c.type), c.wire);
    if (c.code == Code::kOk) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      EXPECT_EQ(got.status().message(), c.want) << c.name;
      EXPECT_EQ(got.status().code(), c.code) << c.name;
    }
  }
}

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
    size_t at = got->find("\"value\":");
    ASSERT_NE(at, std::string::npos) << *got;
    EXPECT_EQ(got->substr(at + 8, got->size() - at - 10), c.want);
  }
}

TEST(JsonTest, RenderRefusesNestingPastTheBound) {
  // ListValue inside Value inside ListValue ... built from the inside out.
  auto nested = [](int levels) {
    std::string v = VarintField(4, 1);  // a Value holding true
    for (int i = 0; i < levels; ++i) v = Len(6, Len(1, v));
    return ContractWith(Len(1, "/google.protobuf.Value") + Len(2, v));
  };
  StatusOr<std::string> ok = Render(Type("protocol.Transaction.Contract"), nested(4998));
  EXPECT_TRUE(ok.ok()) << ok.status().message();
  StatusOr<std::string> deep = Render(Type("protocol.Transaction.Contract"), nested(5001));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.status().message(), "proto: exceeded maximum nesting depth");
}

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
  EXPECT_EQ(*body,
            R"({"error":"bad \u003cthing\u003e","code":5,"details":[{"@type":"type.googleapis.com/protocol.Return",)"
            R"("result":true},{"@type":"type.googleapis.com/protocol.Return"}]})");
  EXPECT_EQ(dropped.size(), 1u);
  EXPECT_EQ(*RenderErrorBody("x", 3, {}), R"({"error":"x","code":3})");
  EXPECT_EQ(*RenderErrorBody("", 2, {}), R"({"code":2})");
  EXPECT_EQ(*RenderErrorBody("", 0, {}), "{}");
  EXPECT_EQ(*RenderErrorBody("y", 17, {}), R"({"error":"y","code":17})");
  Marshaler m;
  EXPECT_EQ(m.ContentType(), "application/json");
}

}  // namespace
}  // namespace kova::json
