// The API reference: the checked-in copies under docs/ must equal what the
// build generates from the schema, and the generated document must describe
// the routes and JSON forms the gateway really serves.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kova::testing {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Compares whole files byte for byte. An empty built file ends the test first, because two empty
// strings would otherwise count as a match.
TEST(DocsTest, CheckedInCopiesMatchTheSchema) {
  for (const char* name : {"openapi.json", "routes.md"}) {
    std::string built = ReadFile(BuildDir() + "/docs/" + name);
    std::string checked_in = ReadFile(SourceDir() + "/docs/" + name);
    ASSERT_FALSE(built.empty()) << BuildDir() << "/docs/" << name << " was not generated";
    EXPECT_TRUE(built == checked_in) << "docs/" << name << " differs from the one generated from api/api.proto; "
                                     << "refresh it with `make docs` (or `ninja -C <build> docs`) and commit it";
  }
}

// Parses the generated document anew for each test, since gtest builds a fresh fixture per test.
// The lookups are by path and tolerate gaps: a missing step reads as null or as an empty string
// instead of ending the program. A check for absence therefore also passes on a misspelt path.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text = ReadFile(BuildDir() + "/docs/openapi.json");
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(text, &doc_).ok()) << "openapi.json is not JSON";
  }

  // The value at a path of member names; null when any step is missing.
  const Value& At(std::vector<std::string> path) const {
    // Static because At returns a reference. Its kind is unset, so has_struct_value() is false,
    // string_value() is empty and list_value() has no elements.
    static const Value kNull;
    const Struct* s = &doc_;
    const Value* v = nullptr;
    for (const auto& name : path) {
      if (s == nullptr) return kNull;
      auto it = s->fields().find(name);
      if (it == s->fields().end()) return kNull;
      v = &it->second;
      // A value that is not an object leaves s null, so one more step gives kNull: {"openapi"}
      // finds the string, {"openapi", "x"} does not. Steps cannot enter arrays.
      s = v->has_struct_value() ? &v->struct_value() : nullptr;
    }
    return v ? *v : kNull;
  }

  // Empty both for a missing member and for one that is not a string, so expecting "" does not
  // prove that the member exists.
  std::string Str(std::vector<std::string> path) const { return At(std::move(path)).string_value(); }

  // Every "$ref" in `v`, collected.
  static void Refs(const Value& v, std::vector<std::string>* out) {
    if (v.has_struct_value()) {
      for (const auto& [k, f] : v.struct_value().fields()) {
        if (k == "$ref") out->push_back(f.string_value());
        Refs(f, out);
      }
    } else if (v.has_list_value()) {
      for (const auto& e : v.list_value().values()) Refs(e, out);
    }
  }

  Struct doc_;
};

TEST_F(OpenApiTest, DescribesEveryRouteOnce) {
  EXPECT_EQ(Str({"openapi"}), "3.1.0");
  // No authentication, said once for every operation.
  EXPECT_TRUE(At({"security"}).has_list_value());
  // An absent member would have size 0 too, hence the list check before this one. In OpenAPI an
  // empty top-level list means that no credentials are required.
  EXPECT_EQ(At({"security"}).list_value().values_size(), 0);
  std::map<std::string, int> by_method;
  std::set<std::string> ids;
  for (const auto& [path, item] : At({"paths"}).struct_value().fields()) {
    const auto& ops = item.struct_value().fields();
    // Text lives on the operations: generators read path-level members as methods.
    EXPECT_EQ(ops.count("description"), 0u) << path;
    EXPECT_EQ(ops.count("head"), 1u) << path;
    EXPECT_EQ(ops.count("options"), 1u) << path;
    for (const auto& [method, op] : ops) {
      ++by_method[method];
      EXPECT_FALSE(op.struct_value().fields().at("description").string_value().empty()) << path << " " << method;
      // insert().second is false for an id already seen; ids spans all paths, so an operationId
      // must be unique in the whole document.
      EXPECT_TRUE(ids.insert(op.struct_value().fields().at("operationId").string_value()).second)
          << path << " " << method;
    }
  }
  // The 40 POST and 27 GET operations add up to the 67 routes of the routes table. HEAD and
  // OPTIONS stand once on each path, so 40 of each also means 40 paths.
  EXPECT_EQ(by_method["post"], 40);
  EXPECT_EQ(by_method["get"], 27);
  EXPECT_EQ(by_method["head"], 40);
  EXPECT_EQ(by_method["options"], 40);

  std::vector<std::string> refs;
  Value root;
  *root.mutable_struct_value() = doc_;
  Refs(root, &refs);
  for (const auto& ref : refs) {
    // rfind with position 0 can match only at the start, so this is a prefix test. The split below
    // relies on it by starting at 2.
    ASSERT_EQ(ref.rfind("#/", 0), 0u) << ref;
    std::vector<std::string> path;
    // For "#/components/schemas/protocol.Vote" next is 12, 20 and then the size, 34, giving
    // components, schemas and protocol.Vote; pos becomes 35 and the loop ends. Segments are looked
    // up as written, without undoing JSON Pointer's ~0 and ~1 escapes.
    for (size_t pos = 2, next; pos <= ref.size(); pos = next + 1) {
      next = ref.find('/', pos);
      if (next == std::string::npos) next = ref.size();
      path.push_back(ref.substr(pos, next - pos));
    }
    EXPECT_TRUE(At(path).has_struct_value()) << "dangling " << ref;
  }
}

TEST_F(OpenApiTest, OperationsFollowTheBindings) {
  const std::string kSchemas = "#/components/schemas/";
  // POST with its body message; the GET bindings by form; a path that has no GET.
  EXPECT_EQ(Str({"paths", "/wallet/createtransaction", "post", "operationId"}), "walletCreateTransactionPost");
  EXPECT_EQ(Str({"paths", "/wallet/createtransaction", "post", "requestBody", "content", "application/json",
                 "schema", "$ref"}),
            kSchemas + "protocol.TransferContract.Input");
  EXPECT_EQ(Str({"paths", "/wallet/createtransaction", "post", "requestBody", "content", "*/*", "schema", "$ref"}),
            kSchemas + "protocol.TransferContract.Input");
  EXPECT_EQ(Str({"paths", "/wallet/createtransaction", "post", "responses", "200", "content", "application/json",
                 "schema", "$ref"}),
            kSchemas + "protocol.Transaction");
  EXPECT_EQ(Str({"paths", "/wallet/createtransaction", "post", "responses", "503", "$ref"}),
            "#/components/responses/Unavailable");
  for (const char* status : {"405", "413", "431"}) {
    EXPECT_TRUE(At({"paths", "/wallet/createtransaction", "post", "responses", status}).has_struct_value()) << status;
  }
  EXPECT_FALSE(At({"paths", "/wallet/getaccount", "get", "responses", "405"}).has_struct_value());
  EXPECT_EQ(Str({"paths", "/wallet/getaccount", "get", "operationId"}), "walletGetAccountGet");
  EXPECT_EQ(Str({"paths", "/wallet/getaccount", "head", "responses", "405", "$ref"}),
            "#/components/responses/MethodNotAllowed");
  EXPECT_EQ(Str({"paths", "/wallet/getaccount", "options", "responses", "200", "$ref"}),
            "#/components/responses/Preflight");
  EXPECT_TRUE(At({"components", "responses", "BadBody", "content", "text/plain"}).has_struct_value());
  // The prose says what the handler does with a chunked body and the override.
  const std::string post = Str({"paths", "/wallet/getaccount", "post", "description"});
  // Substrings tie the test to these phrases only; the rest of the prose may change. The rfind
  // below requires its sentence at the very start.
  EXPECT_NE(post.find("a chunked body that is not empty"), std::string::npos) << post;
  EXPECT_NE(post.find("exactly application/x-www-form-urlencoded"), std::string::npos) << post;
  // A comment of the schema file, and its worked example.
  EXPECT_EQ(post.rfind("The account at an address", 0), 0u) << post;
  EXPECT_EQ(Str({"paths", "/wallet/getaccount", "post", "requestBody", "content", "application/json", "examples",
                 "example", "value", "address"}),
            "QRERERERERERERERERERERERERER");

  // The two prefixes differ here: the GET form exists under /walletsolidity but not under /wallet,
  // in line with row 51 of the routes table.
  EXPECT_FALSE(At({"paths", "/wallet/getassetissuebyaccount", "get"}).has_struct_value());
  EXPECT_EQ(Str({"paths", "/walletsolidity/getassetissuebyaccount", "get", "operationId"}),
            "walletSolidityGetAssetIssueByAccountGet");

  // Lists the query parameters of a path's GET in document order. "in" is looked up with find so
  // that a parameter without it, such as a $ref, is passed over. A path without a GET gives an
  // empty list as well.
  auto query_names = [&](const std::string& path) {
    std::vector<std::string> names;
    for (const auto& p : At({"paths", path, "get", "parameters"}).list_value().values()) {
      auto it = p.struct_value().fields().find("in");
      if (it != p.struct_value().fields().end() && it->second.string_value() == "query") {
        names.push_back(p.struct_value().fields().at("name").string_value());
      }
    }
    return names;
  };
  EXPECT_EQ(query_names("/wallet/getblockbynum"), std::vector<std::string>{"num"});
  EXPECT_EQ(query_names("/wallet/getblockbylimitnext"), (std::vector<std::string>{"startNum", "endNum"}));
  EXPECT_TRUE(query_names("/wallet/getnowblock").empty());
  EXPECT_FALSE(At({"paths", "/wallet/getnowblock", "get", "requestBody"}).has_struct_value());
  std::vector<std::string> account = query_names("/walletsolidity/gettransactionstothis");
  EXPECT_EQ(account.front(), "account_name");
  // The request is an Account, yet the query form must leave these fields out; votes, for one, is
  // a list of objects in the Account schema.
  for (const char* refused : {"votes", "frozen"}) {
    EXPECT_EQ(std::count(account.begin(), account.end(), refused), 0) << refused;
  }
}

TEST_F(OpenApiTest, SchemasUseTheGatewaysJsonForms) {
  // The path starts below components/schemas. A $ref schema is expected to have no type member,
  // which Str turns into "", so "" stands for it here; an empty detail_key skips the second check.
  struct Case {
    std::vector<std::string> path;
    std::string type;  // "" for a $ref
    std::string detail_key, detail;
  };
  const std::string s = "#/components/schemas/";
  const std::vector<Case> cases = {
      {{"protocol.NumberMessage", "properties", "num"}, "string", "format", "int64"},
      {{"protocol.Address", "properties", "port"}, "integer", "format", "int32"},
      {{"protocol.BytesMessage.Input", "properties", "value"}, "string", "contentEncoding", "base64"},
      {{"protocol.Account", "properties", "type"}, "", "$ref", s + "protocol.AccountType"},
      {{"protocol.Transaction", "properties", "raw_data"}, "", "$ref", s + "protocol.Transaction.raw"},
      {{"protocol.Transaction.Contract", "properties", "parameter"}, "", "$ref", s + "google.protobuf.Any"},
      {{"protocol.Return", "properties", "code"}, "", "$ref", s + "protocol.Return.response_code"},
      {{"protocol.Account", "properties", "asset", "additionalProperties"}, "string", "format", "int64"},
      {{"protocol.Account", "properties", "votes", "items"}, "", "$ref", s + "protocol.Vote"},
      {{"ErrorReplyBody", "properties", "error"}, "string", "", ""},
      {{"ErrorReplyBody", "properties", "code"}, "integer", "format", "int32"},
      {{"ErrorReplyBody", "properties", "details", "items"}, "", "$ref", s + "google.protobuf.Any"},
      {{"google.protobuf.Any", "properties", "@type"}, "string", "", ""},
      // Inputs: what the parser takes besides what the renderer writes.
      {{"protocol.Transaction.Input", "properties", "raw_data"}, "", "$ref", s + "protocol.Transaction.raw.Input"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> path = {"components", "schemas"};
    path.insert(path.end(), c.path.begin(), c.path.end());
    std::string where = c.path[0] + "." + c.path.back();
    // Needed first, since for a $ref case the empty type would also match a schema that is
    // missing.
    ASSERT_TRUE(At(path).has_struct_value()) << where;
    path.push_back("type");
    EXPECT_EQ(Str(path), c.type) << where;
    if (!c.detail_key.empty()) {
      // Replaces the "type" step just added. In the first case the path ends in num/type, which
      // must be "string", and then in num/format, which must be "int64".
      path.back() = c.detail_key;
      EXPECT_EQ(Str(path), c.detail) << where;
    }
  }
  // Inputs also take 64-bit integers and enumerations as numbers, and JSON names.
  auto forms = [&](const std::string& message, const std::string& field) {
    // One entry per oneOf alternative, in order, with $ref for an alternative that has no type. A
    // field without oneOf gives an empty list and fails the comparison.
    std::vector<std::string> types;
    for (const auto& v : At({"components", "schemas", message, "properties", field, "oneOf"}).list_value().values()) {
      auto it = v.struct_value().fields().find("type");
      types.push_back(it == v.struct_value().fields().end() ? "$ref" : it->second.string_value());
    }
    return types;
  };
  EXPECT_EQ(forms("protocol.TransferContract.Input", "amount"), (std::vector<std::string>{"string", "integer"}));
  EXPECT_EQ(forms("protocol.Transaction.Contract.Input", "type"), (std::vector<std::string>{"$ref", "integer"}));
  EXPECT_TRUE(At({"components", "schemas", "protocol.Account.Input", "properties", "accountName"}).has_struct_value());
  // Declared names, not JSON names, and enumerations by name, misspellings kept.
  EXPECT_FALSE(At({"components", "schemas", "protocol.Transaction", "properties", "rawData"}).has_struct_value());
  std::vector<std::string> codes;
  for (const auto& v : At({"components", "schemas", "protocol.Return.response_code", "enum"}).list_value().values()) {
    codes.push_back(v.string_value());
  }
  // Fatal, because index 4 and back() below need the entries to exist. The order is that of the
  // enum list in the document.
  ASSERT_EQ(codes.size(), 11u);
  EXPECT_EQ(codes[4], "BANDWITH_ERROR");
  EXPECT_EQ(codes.back(), "OTHER_ERROR");
}

TEST(RoutesTableTest, ListsTheRoutesInRegistrationOrder) {
  std::string md = ReadFile(BuildDir() + "/docs/routes.md");
  std::vector<std::string> rows;
  for (size_t pos = 0, end; pos < md.size(); pos = end + 1) {
    end = md.find('\n', pos);
    if (end == std::string::npos) end = md.size();
    std::string line = md.substr(pos, end - pos);
    // In "| 1 | POST" index 2 is the digit; a line with anything else there, such as a Markdown
    // separator, is passed over. The cast is needed because isdigit is undefined for negative char
    // values, which UTF-8 bytes can give.
    if (line.size() > 2 && line[0] == '|' && std::isdigit(static_cast<unsigned char>(line[2]))) {
      rows.push_back(line);
    }
  }
  ASSERT_EQ(rows.size(), 67u + 16u);  // the routes, then the status table's codes 1 to 16
  EXPECT_EQ(rows[0], "| 1 | POST | `/wallet/getaccount` | `/protocol.Wallet/GetAccount` | `Account` | `Account` | "
                     "JSON body |");
  EXPECT_EQ(rows[5], "| 6 | GET | `/wallet/listaccounts` | `/protocol.Wallet/ListAccounts` | `EmptyMessage` | "
                     "`AccountList` | nothing |");
  // Wallet has 26 + 13 = 39 routes, so index 39, numbered 40, is the first of WalletSolidity.
  EXPECT_EQ(rows[39], "| 40 | POST | `/walletsolidity/getaccount` | `/protocol.WalletSolidity/GetAccount` | "
                      "`Account` | `Account` | JSON body |");
  EXPECT_EQ(rows[50], "| 51 | GET | `/walletsolidity/getassetissuebyaccount` | "
                      "`/protocol.WalletSolidity/GetAssetIssueByAccount` | `Account` | `AssetIssueList` | "
                      "query parameters |");
  EXPECT_EQ(rows[66], "| 67 | GET | `/walletsolidity/gettransactionstothis` | "
                      "`/protocol.WalletSolidity/GetTransactionsToThis` | `Account` | `TransactionList` | "
                      "query parameters |");
  // 26 + 13 + 14 + 14 = 67, and the 26 + 14 POST and 13 + 14 GET routes are the 40 and 27
  // operations counted in openapi.json.
  EXPECT_NE(md.find("67 routes: `Wallet` 26 POST and 13 GET (7 reading the query); `WalletSolidity` 14 POST and "
                    "14 GET (9 reading the query)."),
            std::string::npos);
}

}  // namespace
}  // namespace kova::testing
