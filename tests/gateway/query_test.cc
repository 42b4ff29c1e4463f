/*
 * Checks how a raw query string becomes protobuf fields, in two stages that are also tested apart.
 * ParseQuery turns the text into an ordered list of keys, each with its list of values, and
 * FillFromQuery then writes that list into a message found by field name. The Fill helper chains
 * the two, so most cases here start from query text and end at message fields or an exact error
 * status. ShownTypeName is tested last because its names appear in those error texts.
 */
#include "gateway/query.h"

#include <gtest/gtest.h>

#include "api/api.pb.h"
#include "core/Kova.pb.h"

namespace kova::gateway {
namespace {

TEST(ParseQueryTest, SplitsDecodesAndDropsMalformedPieces) {
  // Both & and ; separate pieces, and the empty piece in && yields no key. A bare c still counts,
  // with an empty value, while the bad escapes %zz and %4 drop their whole pair.
  QueryValues got = ParseQuery("a=1&b=x+y;a=2&&c&d=%41%2B&bad=%zz&e=%4");
  QueryValues want = {
      {"a", {"1", "2"}}, {"b", {"x y"}}, {"c", {""}}, {"d", {"A+"}},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseQueryTest, ManyDistinctKeysKeepTheirOrderAndValues) {
  // A request line near its megabyte limit: ~100k keys, each given twice.
  constexpr int kKeys = 100000;
  std::string raw;
  // The second pass repeats every key after all have been seen, so a value must join its key's
  // first entry: k0 ends as {0, 1} at index 0.
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < kKeys; ++i) raw += "k" + std::to_string(i) + "=" + std::to_string(pass) + "&";
  QueryValues got = ParseQuery(raw);
  ASSERT_EQ(got.size(), static_cast<size_t>(kKeys));
  for (int i : {0, 1, kKeys / 2, kKeys - 1}) {
    EXPECT_EQ(got[i].first, "k" + std::to_string(i));
    EXPECT_EQ(got[i].second, (std::vector<std::string>{"0", "1"}));
  }
}

// Writes on top of what m already holds; tests below rely on that by passing a message that is not
// empty.
template <typename M>
Status Fill(M* m, const char* query) {
  return FillFromQuery(m, ParseQuery(query));
}

TEST(FillFromQueryTest, NumbersInEveryBase) {
  for (const char* q : {"num=10", "num=0xA", "num=012", "num[10]", "num=1&num=2", "foo=1&num=10"}) {
    protocol::NumberMessage m;
    ASSERT_TRUE(Fill(&m, q).ok()) << q;
    // 0xA is hexadecimal and 012 octal, so both give 10. Among repeated values of a single field
    // the first wins, hence 1 for num=1&num=2.
    int64_t want = std::string_view(q) == "num=1&num=2" ? 1 : 10;
    EXPECT_EQ(m.num(), want) << q;
  }
  protocol::NumberMessage m;
  ASSERT_TRUE(Fill(&m, "num[7]=9").ok());
  EXPECT_EQ(m.num(), 7);  // the bracket text is the first value
  ASSERT_TRUE(Fill(&m, "num=1;num=2").ok());
  EXPECT_EQ(m.num(), 1);
}

TEST(FillFromQueryTest, AccountFields) {
  protocol::Account a;
  // Names match in snake or camel case, as is_witness and isCommittee show. QQEC is base64 for the
  // bytes 41 01 02.
  ASSERT_TRUE(Fill(&a, "type=AssetIssue&is_witness=True&isCommittee=1&address=QQEC&balance=-5&"
                       "asset[abc]=5&asset[def]=6&createTime=7")
                  .ok());
  EXPECT_EQ(a.type(), protocol::AssetIssue);
  EXPECT_TRUE(a.is_witness());
  EXPECT_TRUE(a.is_committee());
  EXPECT_EQ(a.address(), std::string("\x41\x01\x02"));
  EXPECT_EQ(a.balance(), -5);
  EXPECT_EQ(a.create_time(), 7);
  ASSERT_EQ(a.asset().size(), 2u);
  EXPECT_EQ(a.asset().at("abc"), 5);
  EXPECT_EQ(a.asset().at("def"), 6);

  // A number of the enumeration, however many leading zeros it carries.
  for (const char* q : {"type=1", "type=%2B1", "type=000000000001"}) {
    // %2B1 decodes to +1; a bare + would have become a space.
    protocol::Account b;
    ASSERT_TRUE(Fill(&b, q).ok()) << q;
    EXPECT_EQ(b.type(), protocol::AssetIssue) << q;
  }
}

// 4294967298 is 2^32 + 2, so truncation to 32 bits would turn it into 2. The leading zero makes 08
// octal, where 8 is no digit. In a+b the plus decodes to a space, which is the illegal byte at
// offset 1.
TEST(FillFromQueryTest, ErrorTexts) {
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"type=assetissue", "assetissue is not a valid core.AccountType"},
      {"type=7", "7 is not a valid core.AccountType"},
      // Outside the 32-bit range: never matched on its low bits.
      {"type=4294967298", "4294967298 is not a valid core.AccountType"},
      {"is_witness=yes", "ParseBool: parsing \"yes\": invalid syntax"},
      {"balance=abc", "ParseInt: parsing \"abc\": invalid syntax"},
      {"balance=99999999999999999999", "ParseInt: parsing \"99999999999999999999\": value out of range"},
      {"balance=08", "ParseInt: parsing \"08\": invalid syntax"},
      {"asset=5", "more than one value provided for key 5 in map Asset"},
      {"asset[abc]=5&asset[abc]=6", "more than one value provided for key abc in map Asset"},
      {"asset[abc]=x", "ParseInt: parsing \"x\": invalid syntax"},
      {"votes=1", "unsupported field type *core.Vote"},
      {"frozen=1", "unsupported field type *core.Account_Frozen"},
      {"balance.x=1", "unexpected nested field x in balance"},
      {"asset.x=1", "unexpected nested field x in asset"},
      {"address.x=1", "unexpected repeated field in address.x"},
      {"votes.x=1", "unexpected repeated field in votes.x"},
      {"address=a+b", "illegal base64 data at input byte 1"},
      {"address=QQE", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    protocol::Account a;
    Status s = Fill(&a, c.query);
    EXPECT_EQ(s, InvalidArgumentError(c.error)) << c.query;
  }
}

// Below the root and into lists: no query route's message has such fields,
// but the decoder is generic and these are the rules it promises.
TEST(FillFromQueryTest, MessageFieldsAreEnteredListsReplacedMapEntriesMerged) {
  protocol::Transaction t;
  // The old entry must vanish, since a list is replaced and not appended to.
  t.add_signature("old");
  // Both spellings of raw_data must reach the same submessage without resetting it. A piece is cut
  // at its first = only, which keeps the base64 padding in QQ== intact.
  ASSERT_TRUE(Fill(&t, "raw_data.expiration=5&rawData.timestamp=0x10&signature=QQ==&signature=Qg==").ok());
  EXPECT_EQ(t.raw_data().expiration(), 5);
  EXPECT_EQ(t.raw_data().timestamp(), 16);
  EXPECT_EQ(std::vector<std::string>(t.signature().begin(), t.signature().end()),
            (std::vector<std::string>{"A", "B"}));

  protocol::Account a;
  (*a.mutable_asset())["abc"] = 1;
  (*a.mutable_asset())["x"] = 2;
  ASSERT_TRUE(Fill(&a, "asset[abc]=5").ok());
  EXPECT_EQ(a.asset().size(), 2u);
  EXPECT_EQ(a.asset().at("abc"), 5);
  EXPECT_EQ(a.asset().at("x"), 2);

  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"raw_data.expiration.x=1", "unexpected nested field x in raw_data.expiration"},
      {"raw_data.contract.type=1", "unexpected repeated field in raw_data.contract.type"},
      {"raw_data.data.x=1", "unexpected repeated field in raw_data.data.x"},
      {"raw_data.contract=1", "unsupported field type *core.Transaction_Contract"},
      {"signature=QQ==&signature=QQE", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    protocol::Transaction m;
    EXPECT_EQ(Fill(&m, c.query), InvalidArgumentError(c.error)) << c.query;
  }
}

TEST(FillFromQueryTest, UnknownKeysAreSkipped) {
  protocol::Account a;
  // Matching is case-sensitive, so Balance does not set balance, and an unknown parent skips its
  // whole path without an error.
  ASSERT_TRUE(Fill(&a, "Balance=1&nope.deeper=2&balance=3").ok());
  EXPECT_EQ(a.balance(), 3);
}

// Messages carry a leading star and enumerations do not. The types share one C++ namespace, yet
// the prefix differs between core and api.
TEST(ShownTypeNameTest, PackagesFromFiles) {
  EXPECT_EQ(ShownTypeName(protocol::Account::descriptor()), "*core.Account");
  EXPECT_EQ(ShownTypeName(protocol::Transaction_raw::descriptor()), "*core.Transaction_raw");
  EXPECT_EQ(ShownTypeName(protocol::NumberMessage::descriptor()), "*api.NumberMessage");
  EXPECT_EQ(ShownTypeName(protocol::AccountType_descriptor()), "core.AccountType");
}

}  // namespace
}  // namespace kova::gateway
