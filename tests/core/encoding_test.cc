// Golden wire bytes, worked out by hand from the encoding rules: field keys
// are (number << 3 | wire type), negative int32 and int64 values take ten
// bytes, fields go out in ascending number order, present-but-empty messages
// and empty repeated bytes elements are written with length 0.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Discover.pb.h"
#include "core/Kova.pb.h"
#include "core/KovaInventoryItems.pb.h"

namespace {

namespace pb = google::protobuf;

// "0a 01 41" -> the three bytes; spaces are ignored.
std::string Hex(std::string_view hex) {
  std::string out;
  // -1 means that no half byte is waiting. For "0a" the 0 is kept here first, then 'a' completes
  // the byte as 0 << 4 | 10, and the marker is set again.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Digits are lower case only; 'A' gives -1 and fails the check below. That check is an EXPECT
    // because an ASSERT needs a function returning void.
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    EXPECT_GE(v, 0) << "bad hex digit " << c;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  EXPECT_LT(high, 0) << "odd number of hex digits";
  return out;
}

struct GoldenCase {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string wire;
};

// The type is named by the caller, since it cannot be deduced from a lambda taking auto*. Inside
// fill the concrete setters are available; the result is handed on as the base type so that one
// table can hold different messages.
template <typename T>
std::unique_ptr<pb::Message> Make(std::function<void(T*)> fill) {
  auto m = std::make_unique<T>();
  fill(m.get());
  return m;
}

std::vector<GoldenCase> GoldenCases() {
  const std::string transfer = Hex("0a 01 01  12 01 02  18 64");
  // The lengths are built from the inside out. The type URL has 20 + 9 + 16 = 45 characters, hence
  // 2d, and transfer has 3 + 3 + 2 = 8 bytes, hence 08.
  const std::string any = Hex("0a 2d") + "type.googleapis.com/protocol.TransferContract" + Hex("12 08") + transfer;
  // The packed value takes 2 + 45 + 2 + 8 = 57 bytes, which is 39. A change to transfer or to the
  // URL moves this length and those around it.
  const std::string contract = Hex("08 01  12 39") + any;
  // Field 11 has the key 11 << 3 | 2 = 5a, and contract is 4 + 57 = 61 bytes, which is 3d. The
  // whole of raw is then 4 + 2 + 61 + 2 = 69 bytes, the 45 used in the transaction case.
  const std::string raw = Hex("0a 02 ab cd  5a 3d") + contract + Hex("70 01");
  // The order matters: PackedContractUnpacksByItsTypeUrl takes the packed transaction by its
  // index, 5, so new cases belong after it.
  return {
      {"FieldTwelveAlone",
       [] { return Make<protocol::WitnessUpdateContract>([](auto* m) { m->set_update_url("u"); }); },
       Hex("62 01 75")},
      {"NegativeInt32TakesTenBytes",
       [] {
         return Make<protocol::AssetIssueContract>([](auto* m) {
           m->set_name("N");
           // An int32 is sign-extended to 64 bits before it is written in groups of seven: nine
           // full groups give nine ff bytes and the last bit gives 01.
           m->set_qel_num(-1);
         });
       },
       Hex("12 01 4e  30 ff ff ff ff ff ff ff ff ff 01")},
      {"RepeatedBytesKeepEmptyElements",
       [] {
         return Make<protocol::InventoryItems>([](auto* m) {
           m->set_type(-1);
           m->add_items("");
           m->add_items("a");
         });
       },
       Hex("08 ff ff ff ff ff ff ff ff ff 01  12 00  12 01 61")},
      {"AccountWithEnumNegativeInt64VoteMapAndBool",
       [] {
         // A map entry goes out as a message with key 1 and value 2, so "x" = 5 is 32 05 0a 01 78
         // 10 05. One entry is enough, and keeps the bytes fixed, because the order of map entries
         // on the wire is not guaranteed.
         return Make<protocol::Account>([](auto* m) {
           m->set_account_name("A");
           m->set_type(protocol::AssetIssue);
           m->set_balance(-2);
           auto* vote = m->add_votes();
           vote->set_vote_address("\x01");
           vote->set_vote_count(3);
           (*m->mutable_asset())["x"] = 5;
           m->set_is_witness(true);
         });
       },
       Hex("0a 01 41  10 01  20 fe ff ff ff ff ff ff ff ff 01  2a 05 0a 01 01 10 03"
           "  32 05 0a 01 78 10 05  70 01")},
      {"BlockHeaderTwoLevelsDown",
       [] {
         return Make<protocol::Block>([](auto* m) {
           auto* header = m->mutable_block_header();
           // The number is set first but written last, since field 7 follows field 2. The inner
           // message has 5 bytes and the header 2 + 5 + 3 = 10, hence 12 0a.
           header->mutable_raw_data()->set_number(7);
           header->mutable_raw_data()->set_txtrieroot("\x01");
           header->set_witness_signature("\x02");
         });
       },
       Hex("12 0a  0a 05 12 01 01 38 07  12 01 02")},
      {"TransactionWithPackedTransferContract",
       [] {
         return Make<protocol::Transaction>([](auto* m) {
           protocol::TransferContract transfer;
           transfer.set_owner_address("\x01");
           transfer.set_to_address("\x02");
           transfer.set_amount(100);
           auto* raw = m->mutable_raw_data();
           raw->set_ref_block_bytes("\xab\xcd");
           auto* contract = raw->add_contract();
           contract->set_type(protocol::Transaction_Contract_ContractType_TransferContract);
           contract->mutable_parameter()->PackFrom(transfer);
           raw->set_timestamp(1);
           m->add_signature("");
           m->add_signature("\xee");
           m->add_ret()->set_ret(protocol::Transaction_Result_code_FAILED);
         });
       },
       Hex("0a 45") + raw + Hex("12 00  12 01 ee  2a 02 10 01")},
      {"PresentEmptyMessageIsWritten",
       [] {
         return Make<protocol::HelloMessage>([](auto* m) {
           // Calling the mutable accessor is enough to make the field present, so it is written as
           // 0a 00 though nothing in it is set.
           m->mutable_from();
           m->set_version(1);
         });
       },
       Hex("0a 00  10 01")},
      {"EmptyRepeatedMessageElement",
       [] {
         return Make<protocol::Neighbours>([](auto* m) {
           m->add_neighbours()->set_port(80);
           m->add_neighbours();
         });
       },
       Hex("12 02 10 50  12 00")},
      {"ReturnWithFailureCodeAndDefaultResult",
       [] {
         return Make<protocol::Return>([](auto* m) {
           m->set_result(false);
           m->set_code(protocol::Return_response_code_CONTRACT_EXE_ERROR);
           m->set_message("m");
         });
       },
       Hex("10 03  1a 01 6d")},
      {"DefaultsWriteNothing",
       [] {
         return Make<protocol::Endpoint>([](auto* m) {
           m->set_port(0);
           m->set_address("");
         });
       },
       ""},
  };
}

TEST(SchemaEncodingTest, GoldenBytesEncodeAndDecodeBack) {
  for (const GoldenCase& c : GoldenCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> message = c.make();
    EXPECT_EQ(message->SerializeAsString(), c.wire);

    // New() gives an empty message of the same concrete type as the one behind the base pointer,
    // so one loop can decode all the cases.
    std::unique_ptr<pb::Message> decoded(message->New());
    ASSERT_TRUE(decoded->ParseFromString(c.wire));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*message, *decoded))
        << "want " << message->ShortDebugString() << "\ngot  " << decoded->ShortDebugString();
    EXPECT_EQ(decoded->SerializeAsString(), c.wire);
  }
}

TEST(SchemaEncodingTest, PackedContractUnpacksByItsTypeUrl) {
  protocol::Transaction tx;
  ASSERT_TRUE(tx.ParseFromString(GoldenCases()[5].wire));
  const pb::Any& parameter = tx.raw_data().contract(0).parameter();
  EXPECT_EQ(parameter.type_url(), "type.googleapis.com/protocol.TransferContract");
  protocol::TransferContract transfer;
  ASSERT_TRUE(parameter.UnpackTo(&transfer));
  EXPECT_EQ(transfer.amount(), 100);
  EXPECT_FALSE(parameter.Is<protocol::TransferAssetContract>());
}

// Enumerations are open, message fields have presence, and a repeated map key
// keeps the later value.
TEST(SchemaEncodingTest, DecodingKeepsProto3Semantics) {
  // 0x11 is 17, which lies in the gap between 13 and 20 of this enumeration; the number is kept
  // instead of being dropped or replaced by 0. 0x14 is 20, a named value.
  protocol::Transaction_Contract contract;
  ASSERT_TRUE(contract.ParseFromString(Hex("08 11")));
  EXPECT_EQ(static_cast<int>(contract.type()), 17);
  ASSERT_TRUE(contract.ParseFromString(Hex("08 14")));
  EXPECT_EQ(contract.type(), protocol::Transaction_Contract_ContractType_CustomContract);

  protocol::DisconnectMessage disconnect;
  // The varint ff 01 is 127 + (1 << 7) = 255. The later value 3 has no name, yet must survive
  // being written again.
  ASSERT_TRUE(disconnect.ParseFromString(Hex("08 ff 01")));
  EXPECT_EQ(disconnect.reason(), protocol::UNKNOWN);
  ASSERT_TRUE(disconnect.ParseFromString(Hex("08 03")));
  EXPECT_EQ(static_cast<int>(disconnect.reason()), 3);
  EXPECT_EQ(disconnect.SerializeAsString(), Hex("08 03"));

  protocol::Return ret;
  ASSERT_TRUE(ret.ParseFromString(Hex("10 0f")));
  EXPECT_EQ(static_cast<int>(ret.code()), 15);

  protocol::Account account;
  ASSERT_TRUE(account.ParseFromString(Hex("32 05 0a 01 78 10 05  32 05 0a 01 78 10 07")));
  ASSERT_EQ(account.asset().size(), 1u);
  EXPECT_EQ(account.asset().at("x"), 7);

  protocol::Block block;
  // Empty input is a valid message with nothing set. Reading the absent header yields the default
  // instance and does not make it present.
  ASSERT_TRUE(block.ParseFromString(""));
  EXPECT_FALSE(block.has_block_header());
  EXPECT_EQ(block.block_header().ByteSizeLong(), 0u);

  protocol::NodeList nodes;
  ASSERT_TRUE(nodes.ParseFromString(Hex("0a 00")));
  ASSERT_EQ(nodes.nodes_size(), 1);
  EXPECT_FALSE(nodes.nodes(0).has_address());

  EXPECT_EQ(protocol::Items_ItemType_QEL, 1);
  EXPECT_EQ(protocol::Inventory_InventoryType_QEL, 0);
}

}  // namespace
