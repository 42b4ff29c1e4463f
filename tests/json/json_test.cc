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

}  // namespace
}  // namespace kova::json
