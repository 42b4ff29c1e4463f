// Strict decoding: undeclared fields are dropped at every depth, a declared
// field with the wrong wire type fails the message.
#include "registry/decode.h"

#include <string>

#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Kova.pb.h"
#include "google/rpc/status.pb.h"

namespace kova::registry {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(DecodeMessageTest, UndeclaredFieldsAreDroppedAtEveryDepth) {
  const struct {
    const char* name;
    google::protobuf::Message* message;
    std::string wire;
    std::string reencoded;
  } kCases[] = {
      // Transaction.raw does not declare 2: a varint 2 and a length-delimited 5.
      {"TopLevel", new protocol::Transaction_raw, Bytes({0x10, 0x07, 0x2a, 0x01, 0x00, 0x70, 0x01}),
       Bytes({0x70, 0x01})},
      // Block > transactions[0] > raw_data carrying field 2.
      {"Nested", new protocol::Block, Bytes({0x0a, 0x04, 0x0a, 0x02, 0x10, 0x07}), Bytes({0x0a, 0x02, 0x0a, 0x00})},
      // VoteAssetContract does not use 4.
      {"GapInNumbers", new protocol::VoteAssetContract, Bytes({0x18, 0x01, 0x28, 0x02, 0x20, 0x09}),
       Bytes({0x18, 0x01, 0x28, 0x02})},
      {"OnlyUndeclared", new protocol::EmptyMessage, Bytes({0x08, 0x01, 0x12, 0x00}), ""},
      // A map entry with an extra field 3.
      {"InMapEntry", new protocol::Account, Bytes({0x32, 0x07, 0x0a, 0x01, 'x', 0x10, 0x05, 0x18, 0x01}),
       Bytes({0x32, 0x05, 0x0a, 0x01, 'x', 0x10, 0x05})},
      // A status detail (Any) keeps its value bytes untouched.
      {"InsideStatus", new google::rpc::Status, Bytes({0x08, 0x03, 0x1a, 0x05, 0x12, 0x01, 0x00, 0x20, 0x01, 0x28, 0x01}),
       Bytes({0x08, 0x03, 0x1a, 0x03, 0x12, 0x01, 0x00})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> owner(c.message);
    ASSERT_TRUE(DecodeMessage(c.wire, c.message));
    EXPECT_EQ(c.message->SerializeAsString(), c.reencoded);
  }
}

TEST(DecodeMessageTest, WrongWireTypeOrMalformedInputFails) {
  const struct {
    const char* name;
    std::string wire;
  } kCases[] = {
      {"Int64AsLengthDelimited", Bytes({0x22, 0x01, 0x00})},          // balance (4) as bytes
      {"BytesAsVarint", Bytes({0x08, 0x01})},                          // account_name (1) as varint
      {"NestedWrongType", Bytes({0x3a, 0x02, 0x0a, 0x00})},            // frozen[0].frozen_balance as bytes
      {"TruncatedLength", Bytes({0x0a, 0x05, 0x41})},
      {"TruncatedVarint", Bytes({0x20, 0xff})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    protocol::Account account;
    EXPECT_FALSE(DecodeMessage(c.wire, &account));
  }
  // A previous content never leaks into a new decode.
  protocol::Account account;
  account.set_balance(9);
  ASSERT_TRUE(DecodeMessage(Bytes({0x0a, 0x01, 0x41}), &account));
  EXPECT_EQ(account.balance(), 0);
  EXPECT_EQ(account.account_name(), "A");
}

}  // namespace
}  // namespace kova::registry
