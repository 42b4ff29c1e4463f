// build/kova_http against a scripted grpc++ backend: every route reaches its
// backend method with the request filled from the right place, and replies,
// errors, metadata, deadlines and cancellation travel as clients expect.
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Kova.pb.h"
#include "google/rpc/status.pb.h"
#include "json/json.h"
#include "registry/registry.h"
#include "tests/e2e/scripted_backend.h"
#include "tests/e2e/support.h"

namespace kova::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Tests one gateway process placed between raw HTTP requests and a scripted backend in this
// process. A test installs a script, sends a request through the gateway, then checks both the
// HTTP reply and the call the backend recorded. The backend and the gateway are shared by the
// fixture's tests, so SetUp resets the script and the recorded calls, and a test that inspects
// several calls one at a time clears the record between them. Two tables, one of routes and one of
// sample requests, feed the test that covers the routes. The last test stands outside the fixture
// because it needs a gateway whose backend is absent at first.
class RoutesTest : public ::testing::Test {
 protected:
  // The backend comes first because the gateway is started with its port. The null script is a
  // placeholder: SetUp installs a real one before a test sends its request.
  static void SetUpTestSuite() {
    // Wire looks message types up in this process's registry, so the registry must be ready before
    // the first expected request is built.
    ASSERT_TRUE(registry::Init().ok());
    backend_ = new ScriptedBackend(nullptr);
    gateway_ = new GatewayProcess(backend_->port());
  }
  // The gateway goes first, so its backend is still there while it shuts down.
  static void TearDownTestSuite() {
    delete gateway_;
    delete backend_;
  }
  // The default script answers OK with an empty message, which the gateway renders as "{}".
  // Resetting it here also drops a script that captured the previous test's local variables by
  // reference, before another request could run it.
  void SetUp() override {
    backend_->set_script([](const RecordedCall&) { return ScriptedReply{}; });
    backend_->clear_calls();
  }

  static HttpReply Send(const std::string& raw) { return Exchange(gateway_->port(), raw); }
  // Waits up to 5 seconds for a call, then requires exactly one since the last clear_calls. With
  // no call it returns an empty record, so the caller's checks fail normally instead of indexing
  // an empty vector.
  static RecordedCall OnlyCall() {
    EXPECT_TRUE(backend_->WaitForCalls(1, seconds(5)));
    auto calls = backend_->calls();
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? RecordedCall{} : calls[0];
  }
  // Turns sample JSON into the wire bytes expected at the backend. A parse failure is recorded as
  // a test failure and yields an empty string, so the caller can go on to its next case.
  static std::string Wire(const std::string& json, const char* type) {
    auto w = json::Parse(json, registry::Global().FindMessage(type));
    EXPECT_TRUE(w.ok()) << w.status().ToString();
    return w.ok() ? *w : "";
  }

  // One pair serves the whole suite, so the gateway's standard error accumulates from test to
  // test. Tests that look at it compare against a copy taken beforehand.
  static ScriptedBackend* backend_;
  static GatewayProcess* gateway_;
};

ScriptedBackend* RoutesTest::backend_ = nullptr;
GatewayProcess* RoutesTest::gateway_ = nullptr;

// A sample request per request type, as JSON and as the equivalent query.
struct Sample {
  const char* json;
  // Null for request types that no GET row in kRoutes uses. A new GET row for such a type needs a
  // query here first, since the route test appends this pointer to a string.
  const char* query;
};
// Both forms of an entry must encode to the same message, because the route test derives the
// expected bytes from the JSON even for a GET. Bytes fields are base64: "QQEC" stands for 41 01
// 02. The EmptyMessage query holds a stray num=abc to show that such a route ignores its query.
const std::map<std::string, Sample> kSamples = {
    {"protocol.Account", {R"({"address":"QQEC","balance":"5"})", "address=QQEC&balance=5"}},
    {"protocol.NumberMessage", {R"({"num":"7"})", "num=7"}},
    {"protocol.BytesMessage", {R"({"value":"QQME"})", "value=QQME"}},
    {"protocol.BlockLimit", {R"({"startNum":"1","endNum":"3"})", "startNum=1&endNum=3"}},
    {"protocol.TimeMessage", {R"({"beginInMilliseconds":"5","endInMilliseconds":"9"})",
                              "beginInMilliseconds=5&endInMilliseconds=9"}},
    {"protocol.EmptyMessage", {"{}", "num=abc"}},
    {"protocol.TransferContract", {R"({"amount":"9"})", nullptr}},
    {"protocol.Transaction", {R"({"signature":["qrvM"]})", nullptr}},
    {"protocol.AccountUpdateContract", {R"({"account_name":"QQ=="})", nullptr}},
    {"protocol.VoteWitnessContract", {R"({"support":true})", nullptr}},
    {"protocol.AssetIssueContract", {R"({"num":3})", nullptr}},
    {"protocol.WitnessUpdateContract", {R"({"update_url":"QQ=="})", nullptr}},
    {"protocol.WitnessCreateContract", {R"({"url":"QQ=="})", nullptr}},
    {"protocol.TransferAssetContract", {R"({"amount":"2"})", nullptr}},
    {"protocol.ParticipateAssetIssueContract", {R"({"amount":"2"})", nullptr}},
    {"protocol.FreezeBalanceContract", {R"({"frozen_balance":"2"})", nullptr}},
    {"protocol.UnfreezeBalanceContract", {R"({"owner_address":"QQ=="})", nullptr}},
    {"protocol.WithdrawBalanceContract", {R"({"owner_address":"QQ=="})", nullptr}},
};

// The first two fields say what the client sends, the last two what the backend must see.
struct RouteRow {
  const char* method;
  const char* path;
  const char* full_method;
  // Serves as the key into kSamples and as the type name Wire looks up, so it must be known to
  // both.
  const char* request;
};

// Every route in registration order.
const RouteRow kRoutes[] = {
    {"POST", "/wallet/getaccount", "/protocol.Wallet/GetAccount", "protocol.Account"},
    {"GET", "/wallet/getaccount", "/protocol.Wallet/GetAccount", "protocol.Account"},
    {"POST", "/wallet/createtransaction", "/protocol.Wallet/CreateTransaction", "protocol.TransferContract"},
    {"POST", "/wallet/broadcasttransaction", "/protocol.Wallet/BroadcastTransaction", "protocol.Transaction"},
    {"POST", "/wallet/listaccounts", "/protocol.Wallet/ListAccounts", "protocol.EmptyMessage"},
    {"GET", "/wallet/listaccounts", "/protocol.Wallet/ListAccounts", "protocol.EmptyMessage"},
    {"POST", "/wallet/updateaccount", "/protocol.Wallet/UpdateAccount", "protocol.AccountUpdateContract"},
    {"POST", "/wallet/votewitnessaccount", "/protocol.Wallet/VoteWitnessAccount", "protocol.VoteWitnessContract"},
    {"POST", "/wallet/createassetissue", "/protocol.Wallet/CreateAssetIssue", "protocol.AssetIssueContract"},
    {"POST", "/wallet/listwitnesses", "/protocol.Wallet/ListWitnesses", "protocol.EmptyMessage"},
    {"GET", "/wallet/listwitnesses", "/protocol.Wallet/ListWitnesses", "protocol.EmptyMessage"},
    {"POST", "/wallet/updatewitness", "/protocol.Wallet/UpdateWitness", "protocol.WitnessUpdateContract"},
    {"POST", "/wallet/createwitness", "/protocol.Wallet/CreateWitness", "protocol.WitnessCreateContract"},
    {"POST", "/wallet/transferasset", "/protocol.Wallet/TransferAsset", "protocol.TransferAssetContract"},
    {"POST", "/wallet/participateassetissue", "/protocol.Wallet/ParticipateAssetIssue",
     "protocol.ParticipateAssetIssueContract"},
    {"POST", "/wallet/freezebalance", "/protocol.Wallet/FreezeBalance", "protocol.FreezeBalanceContract"},
    {"POST", "/wallet/unfreezebalance", "/protocol.Wallet/UnfreezeBalance", "protocol.UnfreezeBalanceContract"},
    {"POST", "/wallet/withdrawbalance", "/protocol.Wallet/WithdrawBalance", "protocol.WithdrawBalanceContract"},
    {"POST", "/wallet/listnodes", "/protocol.Wallet/ListNodes", "protocol.EmptyMessage"},
    {"GET", "/wallet/listnodes", "/protocol.Wallet/ListNodes", "protocol.EmptyMessage"},
    {"POST", "/wallet/getassetissuelist", "/protocol.Wallet/GetAssetIssueList", "protocol.EmptyMessage"},
    {"GET", "/wallet/getassetissuelist", "/protocol.Wallet/GetAssetIssueList", "protocol.EmptyMessage"},
    {"POST", "/wallet/getassetissuebyaccount", "/protocol.Wallet/GetAssetIssueByAccount", "protocol.Account"},
    {"POST", "/wallet/getassetissuebyname", "/protocol.Wallet/GetAssetIssueByName", "protocol.BytesMessage"},
    {"GET", "/wallet/getassetissuebyname", "/protocol.Wallet/GetAssetIssueByName", "protocol.BytesMessage"},
    {"POST", "/wallet/getnowblock", "/protocol.Wallet/GetNowBlock", "protocol.EmptyMessage"},
    {"GET", "/wallet/getnowblock", "/protocol.Wallet/GetNowBlock", "protocol.EmptyMessage"},
    {"POST", "/wallet/getblockbynum", "/protocol.Wallet/GetBlockByNum", "protocol.NumberMessage"},
    {"GET", "/wallet/getblockbynum", "/protocol.Wallet/GetBlockByNum", "protocol.NumberMessage"},
    {"POST", "/wallet/totaltransaction", "/protocol.Wallet/TotalTransaction", "protocol.EmptyMessage"},
    {"GET", "/wallet/totaltransaction", "/protocol.Wallet/TotalTransaction", "protocol.EmptyMessage"},
    {"POST", "/wallet/getblockbyid", "/protocol.Wallet/GetBlockById", "protocol.BytesMessage"},
    {"GET", "/wallet/getblockbyid", "/protocol.Wallet/GetBlockById", "protocol.BytesMessage"},
    {"POST", "/wallet/getblockbylimitnext", "/protocol.Wallet/GetBlockByLimitNext", "protocol.BlockLimit"},
    {"GET", "/wallet/getblockbylimitnext", "/protocol.Wallet/GetBlockByLimitNext", "protocol.BlockLimit"},
    {"POST", "/wallet/getblockbylatestnum", "/protocol.Wallet/GetBlockByLatestNum", "protocol.NumberMessage"},
    {"GET", "/wallet/getblockbylatestnum", "/protocol.Wallet/GetBlockByLatestNum", "protocol.NumberMessage"},
    {"POST", "/wallet/gettransactionbyid", "/protocol.Wallet/GetTransactionById", "protocol.BytesMessage"},
    {"GET", "/wallet/gettransactionbyid", "/protocol.Wallet/GetTransactionById", "protocol.BytesMessage"},
    {"POST", "/walletsolidity/getaccount", "/protocol.WalletSolidity/GetAccount", "protocol.Account"},
    {"GET", "/walletsolidity/getaccount", "/protocol.WalletSolidity/GetAccount", "protocol.Account"},
    {"POST", "/walletsolidity/listaccounts", "/protocol.WalletSolidity/ListAccounts", "protocol.EmptyMessage"},
    {"GET", "/walletsolidity/listaccounts", "/protocol.WalletSolidity/ListAccounts", "protocol.EmptyMessage"},
    {"POST", "/walletsolidity/listwitnesses", "/protocol.WalletSolidity/ListWitnesses", "protocol.EmptyMessage"},
    {"GET", "/walletsolidity/listwitnesses", "/protocol.WalletSolidity/ListWitnesses", "protocol.EmptyMessage"},
    {"POST", "/walletsolidity/getassetissuelist", "/protocol.WalletSolidity/GetAssetIssueList",
     "protocol.EmptyMessage"},
    {"GET", "/walletsolidity/getassetissuelist", "/protocol.WalletSolidity/GetAssetIssueList",
     "protocol.EmptyMessage"},
    {"POST", "/walletsolidity/getassetissuelistbytimestamp", "/protocol.WalletSolidity/GetAssetIssueListByTimestamp",
     "protocol.NumberMessage"},
    {"GET", "/walletsolidity/getassetissuelistbytimestamp", "/protocol.WalletSolidity/GetAssetIssueListByTimestamp",
     "protocol.NumberMessage"},
    {"POST", "/walletsolidity/getassetissuebyaccount", "/protocol.WalletSolidity/GetAssetIssueByAccount",
     "protocol.Account"},
    {"GET", "/walletsolidity/getassetissuebyaccount", "/protocol.WalletSolidity/GetAssetIssueByAccount",
     "protocol.Account"},
    {"POST", "/walletsolidity/getassetissuebyname", "/protocol.WalletSolidity/GetAssetIssueByName",
     "protocol.BytesMessage"},
    {"GET", "/walletsolidity/getassetissuebyname", "/protocol.WalletSolidity/GetAssetIssueByName",
     "protocol.BytesMessage"},
    {"POST", "/walletsolidity/getnowblock", "/protocol.WalletSolidity/GetNowBlock", "protocol.EmptyMessage"},
    {"GET", "/walletsolidity/getnowblock", "/protocol.WalletSolidity/GetNowBlock", "protocol.EmptyMessage"},
    {"POST", "/walletsolidity/getblockbynum", "/protocol.WalletSolidity/GetBlockByNum", "protocol.NumberMessage"},
    {"GET", "/walletsolidity/getblockbynum", "/protocol.WalletSolidity/GetBlockByNum", "protocol.NumberMessage"},
    {"POST", "/walletsolidity/totaltransaction", "/protocol.WalletSolidity/TotalTransaction",
     "protocol.EmptyMessage"},
    {"GET", "/walletsolidity/totaltransaction", "/protocol.WalletSolidity/TotalTransaction",
     "protocol.EmptyMessage"},
    {"POST", "/walletsolidity/gettransactionbyid", "/protocol.WalletSolidity/GetTransactionById",
     "protocol.BytesMessage"},
    {"GET", "/walletsolidity/gettransactionbyid", "/protocol.WalletSolidity/GetTransactionById",
     "protocol.BytesMessage"},
    {"POST", "/walletsolidity/gettransactionsbytimestamp", "/protocol.WalletSolidity/GetTransactionsByTimestamp",
     "protocol.TimeMessage"},
    {"GET", "/walletsolidity/gettransactionsbytimestamp", "/protocol.WalletSolidity/GetTransactionsByTimestamp",
     "protocol.TimeMessage"},
    {"POST", "/walletsolidity/gettransactionsfromthis", "/protocol.WalletSolidity/GetTransactionsFromThis",
     "protocol.Account"},
    {"GET", "/walletsolidity/gettransactionsfromthis", "/protocol.WalletSolidity/GetTransactionsFromThis",
     "protocol.Account"},
    {"POST", "/walletsolidity/gettransactionstothis", "/protocol.WalletSolidity/GetTransactionsToThis",
     "protocol.Account"},
    {"GET", "/walletsolidity/gettransactionstothis", "/protocol.WalletSolidity/GetTransactionsToThis",
     "protocol.Account"},
};

TEST_F(RoutesTest, EveryRouteCallsItsMethodWithTheRequestFromTheRightPlace) {
  // Pins the table's size, so a row lost or added in an edit is noticed even though the remaining
  // rows would still pass.
  ASSERT_EQ(std::size(kRoutes), 67u);
  for (const RouteRow& row : kRoutes) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    // OnlyCall demands a single recorded call, so the previous row's call has to go first.
    backend_->clear_calls();
    // A request type without a sample makes at() throw, which fails the test instead of passing
    // over the route.
    const Sample& sample = kSamples.at(row.request);
    const bool get = std::string_view(row.method) == "GET";
    const bool empty = std::string_view(row.request) == "protocol.EmptyMessage";
    // The sample travels in the URL for GET and in the body for POST. For NumberMessage, "?num=7"
    // and {"num":"7"} must both reach the backend as the same bytes.
    HttpReply reply = get ? Send(Get(std::string(row.path) + "?" + sample.query))
                          : Send(Post(row.path, sample.json));
    // The default script replies with an empty message, so "{}" is right whatever the method's
    // reply type is.
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "{}");
    RecordedCall call = OnlyCall();
    EXPECT_EQ(call.method, row.full_method);
    // The body form and the query form fill the same message; the empty form
    // reads nothing.
    EXPECT_EQ(call.request, empty ? "" : Wire(sample.json, row.request));
  }
}

// The router behind the real server: paths arrive decoded, the method
// override picks another route, and the table's own gaps answer 405.
TEST_F(RoutesTest, DispatchOfDecodedPathsOverridesAndMissingMethods) {
  // In the cases below, the override takes effect with exactly this content type: the GET route
  // runs and num=4 comes from the URL. With "; charset=utf-8" appended, the request stays a POST
  // and num=6 is read from the JSON body.
  const std::string kForm = "Content-Type: application/x-www-form-urlencoded";
  // The value is in lower case, so the cases also show that the override's method name matches
  // without regard to case.
  const std::string kOverride = "X-HTTP-Method-Override: get";
  struct Case {
    std::string raw;
    int status;
    const char* full_method;  // nullptr: the router answers, no call
    // This and the type below are read just for cases that reach the backend, so router answers
    // leave them null.
    const char* request_json;
    const char* request_type;
  } cases[] = {
      {Get("/wallet%2Fgetnowblock"), 200, "/protocol.Wallet/GetNowBlock", "{}", "protocol.EmptyMessage"},
      {Get("/wallet/getnowblock%3Anow"), 404, nullptr, nullptr, nullptr},
      {Get("http://x"), 400, nullptr, nullptr, nullptr},
      {Get("/wallet/getassetissuebyaccount?address=QQEC"), 405, nullptr, nullptr, nullptr},
      {Get("/walletsolidity/getassetissuebyaccount?address=QQEC"), 200,
       "/protocol.WalletSolidity/GetAssetIssueByAccount", R"({"address":"QQEC"})", "protocol.Account"},
      // The GET route reads the URL query, not the form in the body.
      {Post("/wallet/getblockbynum?num=4", "num=6", {kOverride, kForm}), 200, "/protocol.Wallet/GetBlockByNum",
       R"({"num":"4"})", "protocol.NumberMessage"},
      {Post("/wallet/getblockbynum?num=4", R"({"num":6})", {kOverride, kForm + "; charset=utf-8"}), 200,
       "/protocol.Wallet/GetBlockByNum", R"({"num":"6"})", "protocol.NumberMessage"},
      {Post("/wallet/createtransaction", "a=1", {kOverride, kForm}), 405, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    backend_->clear_calls();
    HttpReply reply = Send(c.raw);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.full_method == nullptr) {
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
      // Skips "HTTP/1.1 " (9 characters) and the code with its space (4). "HTTP/1.1 404 Not Found"
      // leaves "Not Found", and the body must be that text plus a newline.
      EXPECT_EQ(reply.body, reply.status_line.substr(13) + "\n");
      // Shows that the router answered by itself, without passing the request on.
      EXPECT_TRUE(backend_->calls().empty());
      continue;
    }
    RecordedCall call = OnlyCall();
    EXPECT_EQ(call.method, c.full_method);
    EXPECT_EQ(call.request, Wire(c.request_json, c.request_type));
  }
}

// Keys the query decoder skips or cuts short are noted at INFO, which the
// RPC log shows only when asked to.
TEST_F(RoutesTest, QueryDecoderNotesReachTheRpcLogAtInfo) {
  // The log level is an environment setting read by the process, so this test starts a second
  // gateway on the same backend. The shared one keeps its default and serves as the comparison at
  // the end.
  GatewayProcess verbose(backend_->port(), {}, {"KOVA_RPC_LOG_SEVERITY_LEVEL=info"});
  HttpReply reply = Exchange(verbose.port(), Get("/wallet/getblockbynum?num=1&num=2&foo.bar=3"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The first num wins: the repeated num=2 and the unknown foo.bar leave the request as num 1, and
  // neither turns it into an error.
  EXPECT_EQ(OnlyCall().request, Wire(R"({"num":"1"})", "protocol.NumberMessage"));
  std::string err = verbose.Stderr();
  for (const char* note : {" too many field values: num\n", " field not found in *api.NumberMessage: foo.bar\n"}) {
    size_t at = err.find(note);
    ASSERT_NE(at, std::string::npos) << err;
    // Steps back to the newline before the note to find where its log line starts. With no newline
    // before it, the note is on the first line and the comparison starts at 0. The six characters
    // there must be "INFO: ".
    size_t line = err.rfind('\n', at);
    EXPECT_EQ(err.compare(line == std::string::npos ? 0 : line + 1, 6, "INFO: "), 0) << err;
  }
  // Without the setting the same request adds nothing to standard error.
  const std::string quiet_before = gateway_->Stderr();
  // OnlyCall is not used after this second request, so the record need not be cleared in between.
  EXPECT_EQ(Send(Get("/wallet/getblockbynum?num=1&num=2&foo.bar=3")).status, 200);
  EXPECT_EQ(gateway_->Stderr(), quiet_before);
}

// A map key that is not UTF-8 goes to the backend unchanged, and libprotobuf's
// notice about it reaches no log: a client could otherwise add a line to
// standard error with every such request.
TEST_F(RoutesTest, InvalidUtf8InAStringKeyLeavesStderrAlone) {
  // Earlier tests may have written to the shared gateway's standard error, so the check is that
  // nothing is added, not that it is empty.
  const std::string before = gateway_->Stderr();
  // The query decodes to asset[\xff]=1, a map entry whose key is a single byte that is not valid
  // UTF-8.
  HttpReply reply = Send(Get("/wallet/getaccount?address=QQEC&asset%5B%ff%5D=1"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "{}");
  // address (3) "QQEC" decoded, then the asset entry (6) {key "\xff", value 1},
  // written out since serializing it here would log in the test's own stderr.
  EXPECT_EQ(OnlyCall().request, std::string("\x1a\x03" "A\x01\x02" "\x32\x05\x0a\x01\xff\x10\x01", 12));
  const std::string err = gateway_->Stderr();
  // The equality below would catch this notice as well, but this check names the cause when it
  // fails.
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
  EXPECT_EQ(err, before);
}

TEST_F(RoutesTest, CreateTransactionRendersTheTransactionTheBackendBuilt) {
  protocol::TransferContract contract;
  // These bytes are what the JSON below spells "QQEC", and the next address, 41 03 04, is "QQME".
  // The same contract object supplies both the expected request and the payload inside the reply.
  contract.set_owner_address(std::string("\x41\x01\x02", 3));
  contract.set_to_address(std::string("\x41\x03\x04", 3));
  contract.set_amount(1000000);
  protocol::Transaction tx;
  auto* raw = tx.mutable_raw_data();
  raw->set_ref_block_bytes(std::string("\x12\x34", 2));
  raw->set_ref_block_hash(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // A 64-bit integer is rendered as a quoted string, so this value appears in the reply as
  // "1530000060000".
  raw->set_expiration(1530000060000);
  raw->set_timestamp(1530000000000);
  auto* c = raw->add_contract();
  c->set_type(protocol::Transaction_Contract_ContractType_TransferContract);
  // PackFrom stores the contract's bytes together with a type URL. To render it, the gateway has
  // to resolve that URL and write the contract's fields next to "@type", as the expected text
  // shows.
  c->mutable_parameter()->PackFrom(contract);
  tx.add_signature(std::string("\xAA\xBB\xCC", 3));
  // Adds one element with no field set. It must still appear, as {} inside the "ret" array, since
  // dropping it would change the array's length.
  tx.add_ret();
  // Capturing by reference works because tx outlives the requests below, and SetUp replaces the
  // script before the next test.
  backend_->set_script([&](const RecordedCall&) {
    ScriptedReply r;
    r.reply = tx.SerializeAsString();
    return r;
  });

  // Both spellings of the members give the same request message.
  for (const char* body : {R"({"owner_address":"QQEC","to_address":"QQME","amount":1000000})",
                           R"({"ownerAddress":"QQEC","toAddress":"QQME","amount":"1000000"})"}) {
    // Both spellings are checked against the same expected bytes, so the first one's call must not
    // be left in the record.
    backend_->clear_calls();
    HttpReply reply = Send(Post("/wallet/createtransaction", body, {"Content-Type: application/json"}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    // The text is compared exactly, so member order, snake_case names and the quoting of numbers
    // are all part of the check, whichever spelling the request used.
    EXPECT_EQ(reply.body,
              R"({"raw_data":{"ref_block_bytes":"EjQ=","ref_block_hash":"AQIDBAUGBwg=","expiration":"1530000060000",)"
              R"("contract":[{"type":"TransferContract","parameter":{"@type":"type.googleapis.com/protocol.TransferContract",)"
              R"("owner_address":"QQEC","to_address":"QQME","amount":"1000000"}}],"timestamp":"1530000000000"},)"
              R"("signature":["qrvM"],"ret":[{}]})");
    // The expected bytes come from libprotobuf here, not from Wire, so the gateway's parsing is
    // checked against an independent encoder. The amount gives the same bytes written as a number
    // or as a string.
    EXPECT_EQ(OnlyCall().request, contract.SerializeAsString());
  }
}

// These requests fail before a call is made, so the gateway supplies the text itself with code 3,
// INVALID_ARGUMENT, which maps to 400. The last case fails on a header: the timeout unit for
// seconds is a capital S, so "5s" is refused.
TEST_F(RoutesTest, DecodingErrorsAre400WithTheDecoderText) {
  struct Case {
    std::string raw;
    std::string body;
  } cases[] = {
      {Get("/wallet/getaccount?type=assetissue"), R"({"error":"assetissue is not a valid core.AccountType","code":3})"},
      {Get("/wallet/getaccount?votes=1"), R"({"error":"unsupported field type *core.Vote","code":3})"},
      {Post("/wallet/getblockbynum", "   "), R"({"error":"EOF","code":3})"},
      {Post("/wallet/getblockbynum", R"({"num":1.5})"),
       R"({"error":"json: cannot unmarshal number 1.5 into field protocol.NumberMessage.num of type int64","code":3})"},
      {Post("/wallet/listnodes", "{nope"),
       R"({"error":"invalid character 'n' looking for beginning of object key string","code":3})"},
      {Get("/wallet/getnowblock", {"Grpc-Timeout: 5s"}), R"({"error":"invalid grpc-timeout: 5s","code":3})"},
  };
  for (const Case& c : cases) {
    HttpReply reply = Send(c.raw);
    EXPECT_EQ(reply.status, 400) << c.raw;
    EXPECT_EQ(reply.body, c.body) << c.raw;
  }
  // Checked once after the loop. SetUp emptied the record and nothing clears it in between, so a
  // call from an earlier case would still show here.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(RoutesTest, ChunkedBodyIsReadLikeADeclaredOne) {
  // The chunks hold 5 and 4 bytes, {"num and ":5}, and the split falls inside a member name. The
  // request parses properly only when the pieces are joined into {"num":5} first.
  std::string chunked =
      "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\n{\"num\r\n4\r\n\":5}\r\n0\r\n\r\n";
  EXPECT_EQ(Send(chunked).status, 200);
  EXPECT_EQ(OnlyCall().request, Wire(R"({"num":5})", "protocol.NumberMessage"));

  // The next OnlyCall would otherwise find two calls.
  backend_->clear_calls();
  // The zero-size chunk comes first, so the body has no bytes at all.
  std::string empty =
      "POST /wallet/getblockbynum HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n";
  EXPECT_EQ(Send(empty).status, 200);
  // An absent body counts as an empty message and succeeds. A body of blanks, in contrast, is the
  // "EOF" error in the decoding test above.
  EXPECT_EQ(OnlyCall().request, "");
}

TEST_F(RoutesTest, RequestHeadersBecomeCallMetadata) {
  // The HTTP reply is dropped because this test looks at the metadata the backend received.
  Send(Get("/wallet/getnowblock", {"Authorization: Bearer t", "User-Agent: curl/8", "Grpc-Metadata-Client-Id: 42",
                                   "X-Request-Id: 7", "Accept: a", "Accept: b", "X-Forwarded-For: 1.2.3.4"}));
  RecordedCall call = OnlyCall();
  // Authorization arrives under two keys, its plain name and the prefixed one checked next.
  // User-Agent and Accept are checked under the prefix.
  EXPECT_EQ(call.Values("authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(call.Values("tavren-authorization"), std::vector<std::string>{"Bearer t"});
  EXPECT_EQ(call.Values("tavren-user-agent"), std::vector<std::string>{"curl/8"});
  // Repeated header lines stay separate values in the order sent, not joined by a comma.
  EXPECT_EQ(call.Values("tavren-accept"), (std::vector<std::string>{"a", "b"}));
  // The Grpc-Metadata- prefix lets a client choose the key: the prefix is removed and the rest, in
  // lower case, becomes the name.
  EXPECT_EQ(call.Values("client-id"), std::vector<std::string>{"42"});
  EXPECT_EQ(call.Values("x-forwarded-host"), std::vector<std::string>{"localhost"});
  // The address of the connecting client is appended to the list the request already carried, so
  // the backend sees the whole chain.
  EXPECT_EQ(call.Values("x-forwarded-for"), std::vector<std::string>{"1.2.3.4, 127.0.0.1"});
  // A header that is neither a recognised one nor prefixed is not forwarded under its own name.
  EXPECT_TRUE(call.Values("x-request-id").empty());
  // The host travels as x-forwarded-host, as checked above, and must not appear a second time
  // under the prefix.
  EXPECT_TRUE(call.Values("tavren-host").empty());
  // Without a Grpc-Timeout header the gateway sets no deadline of its own.
  EXPECT_FALSE(call.has_deadline);
}

TEST_F(RoutesTest, GrpcTimeoutSetsTheCallDeadline) {
  // Taken before the request is sent, from the system clock because the recorded deadline is
  // compared with it.
  auto before = std::chrono::system_clock::now();
  Send(Get("/wallet/getnowblock", {"Grpc-Timeout: 2S"}));
  RecordedCall call = OnlyCall();
  ASSERT_TRUE(call.has_deadline);
  // The exact deadline would be 2 seconds after the gateway handled the header. gRPC carries it as
  // remaining time and the backend rebuilds it, so the window from 1 to 2.5 seconds allows for
  // transit and rounding.
  EXPECT_GT(call.deadline, before + milliseconds(1000));
  EXPECT_LT(call.deadline, before + milliseconds(2500));

  // A deadline already past: the call fails with DeadlineExceeded.
  HttpReply reply = Send(Get("/wallet/getnowblock", {"Grpc-Timeout: -1S"}));
  EXPECT_EQ(reply.status, 504);
  // The error text is compared in full here, unlike in the slow-backend case below.
  EXPECT_EQ(reply.body, R"({"error":"context deadline exceeded","code":4})");

  // A slow backend with a short timeout.
  backend_->set_script([](const RecordedCall&) {
    ScriptedReply r;
    // Far longer than the 200 ms timeout, so the deadline ends the call before this reply is due.
    r.delay = milliseconds(3000);
    return r;
  });
  // Which side notices first, ours or the backend's timer, is a race; both
  // end in DeadlineExceeded.
  reply = Send(Get("/wallet/getnowblock", {"Grpc-Timeout: 200m"}));
  EXPECT_EQ(reply.status, 504);
  // The message text depends on which side ended the call, so just the code at the end of the body
  // is checked.
  EXPECT_NE(reply.body.find(R"("code":4})"), std::string::npos) << reply.body;
}

TEST_F(RoutesTest, BackendStatusesMapToHttp) {
  // Indexed by gRPC status code: entry 5, NOT_FOUND, is 404 and entry 14, UNAVAILABLE, is 503.
  // Entry 0 keeps the positions aligned and is not used, since the loop starts at 1.
  const int want[] = {200, 408, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401, 500};
  // The defined codes end at 16. Code 17 checks the fallback: HTTP status 500.
  for (int code = 1; code <= 17; ++code) {
    backend_->set_script([code](const RecordedCall&) {
      ScriptedReply r;
      r.status = grpc::Status(static_cast<grpc::StatusCode>(code), "m");
      return r;
    });
    HttpReply reply = Send(Get("/wallet/getnowblock"));
    EXPECT_EQ(reply.status, want[code]) << code;
    // The body carries the backend's own code, even the undefined 17, so a client can tell apart
    // codes that share an HTTP status, such as 3 and 9.
    EXPECT_EQ(reply.body, R"({"error":"m","code":)" + std::to_string(code) + "}") << code;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  }
}

TEST_F(RoutesTest, StatusDetailsAreRepackedOrLeftOut) {
  // The details of a gRPC error travel as a serialized google.rpc.Status. Its code and message
  // repeat those of the call's status set in the script below.
  google::rpc::Status st;
  st.set_code(9);
  st.set_message("not now");
  protocol::NumberMessage n;
  n.set_num(5);
  auto* known = st.add_details();
  // The type is the name after the last slash, so a foreign prefix does no harm. The reply shows
  // the same message under the usual type.googleapis.com prefix, which means it was unpacked and
  // packed again.
  known->set_type_url("example.com/x/protocol.NumberMessage");
  known->set_value(n.SerializeAsString());
  auto* unknown = st.add_details();
  // Names a type the gateway cannot resolve, so this detail is left out and the error itself still
  // goes through.
  unknown->set_type_url("type.googleapis.com/protocol.Nope");
  auto* no_slash = st.add_details();
  // Names a known type but has no slash, so it is not a valid type URL and is left out as well.
  no_slash->set_type_url("protocol.NumberMessage");
  backend_->set_script([&](const RecordedCall&) {
    ScriptedReply r;
    r.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not now", st.SerializeAsString());
    return r;
  });
  HttpReply reply = Send(Get("/wallet/getnowblock"));
  EXPECT_EQ(reply.status, 400);
  // One of the three details remains. Its num is quoted, as 64-bit integers are in ordinary
  // replies.
  EXPECT_EQ(reply.body,
            R"({"error":"not now","code":9,"details":[{"@type":"type.googleapis.com/protocol.NumberMessage","num":"5"}]})");
}

TEST_F(RoutesTest, ServerMetadataBecomesHeadersAndTrailers) {
  backend_->set_script([](const RecordedCall&) {
    ScriptedReply r;
    // The repeated key must give two header lines in the same order, not one merged value.
    r.initial_metadata = {{"x-head", "1"}, {"x-head", "2"}};
    r.trailing_metadata = {{"x-tail", "3"}};
    return r;
  });
  HttpReply reply = Send(Get("/wallet/getnowblock"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Headers("Grpc-Metadata-X-Head"), (std::vector<std::string>{"1", "2"}));
  // The backend's own content-type is response metadata too, and it appears beside the gateway's
  // headers under the prefix.
  EXPECT_EQ(reply.Header("Grpc-Metadata-Content-Type"), "application/grpc");
  // Trailer names have to be announced before the body, so they go into this header while the
  // values follow the body.
  EXPECT_EQ(reply.Header("Trailer"), "Grpc-Trailer-X-Tail");
  // HTTP/1.1 trailer fields come after the last chunk, so a reply that has them must be chunked,
  // however short its body is.
  EXPECT_TRUE(reply.chunked);
  EXPECT_EQ(reply.Trailer("Grpc-Trailer-X-Tail"), "3");
  EXPECT_EQ(reply.body, "{}");
}

TEST_F(RoutesTest, ErrorRepliesCarryServerMetadataToo) {
  // The script sets no initial metadata and fails the call, which lets the backend send its status
  // and metadata in a single block of trailers.
  backend_->set_script([](const RecordedCall&) {
    ScriptedReply r;
    r.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "gone");
    // x-tail has two values to separate the two lists checked below: the Trailer header names a
    // field once, while the trailers themselves repeat it.
    r.trailing_metadata = {{"x-tail", "3"}, {"x-tail", "4"}, {"x-why", "w"}};
    return r;
  });
  HttpReply reply = Send(Get("/wallet/getnowblock"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"gone","code":5})");
  EXPECT_EQ(reply.Header("Content-Type"), "application/json");
  // A trailers-only reply: every field, content-type too, is trailer metadata.
  EXPECT_EQ(reply.Headers("Grpc-Metadata-Content-Type"), std::vector<std::string>{});
  EXPECT_EQ(reply.Headers("Trailer"), (std::vector<std::string>{"Grpc-Trailer-Content-Type", "Grpc-Trailer-X-Tail",
                                                                 "Grpc-Trailer-X-Why"}));
  EXPECT_TRUE(reply.chunked);
  std::vector<std::pair<std::string, std::string>> want = {{"Grpc-Trailer-Content-Type", "application/grpc"},
                                                           {"Grpc-Trailer-X-Tail", "3"},
                                                           {"Grpc-Trailer-X-Tail", "4"},
                                                           {"Grpc-Trailer-X-Why", "w"}};
  // Compares the whole list, so an extra trailer, a missing one or a changed order fails.
  EXPECT_EQ(reply.trailers, want);

  // HTTP/1.0 has no trailers: the reply goes out by length, unannounced.
  reply = Send("GET /wallet/getnowblock HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"gone","code":5})");
  // Chunked coding also belongs to HTTP/1.1, so Content-Length has to mark the end of this body.
  // The error text stays the same and the backend's trailer metadata is not announced.
  EXPECT_FALSE(reply.chunked);
  EXPECT_EQ(reply.Header("Trailer"), "");
  EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));
}

// A browser withholds a cross-origin reply from the page's script when this header is missing, so
// without it the page could not read the error's text.
TEST_F(RoutesTest, CrossOriginHeaderStaysOnErrorReplies) {
  backend_->set_script([](const RecordedCall&) {
    ScriptedReply r;
    r.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "x");
    return r;
  });
  HttpReply reply = Send(Get("/wallet/getnowblock", {"Origin: http://page.example"}));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.body, R"({"error":"x","code":5})");
}

TEST_F(RoutesTest, ClientThatLeavesCancelsTheBackendCall) {
  backend_->set_script([](const RecordedCall&) {
    ScriptedReply r;
    // Longer than the 3 second wait below, so the flag has to be set while the call is still
    // pending and not after its reply is due.
    r.delay = milliseconds(5000);
    return r;
  });
  // Send the request, wait until the backend has it, then hang up.
  int fd = ConnectAndSend(gateway_->port(), Get("/wallet/getnowblock"));
  ASSERT_GE(fd, 0);
  // Hanging up sooner could end the request before it was forwarded, and there would be no backend
  // call to cancel. It also makes the calls()[0] below valid.
  ASSERT_TRUE(backend_->WaitForCalls(1, seconds(5)));
  close(fd);
  // The cancellation reaches the backend long before its reply would go out.
  auto until = std::chrono::steady_clock::now() + seconds(3);
  bool cancelled = false;
  while (!cancelled && std::chrono::steady_clock::now() < until) {
    // The flag is set some time after the close, so the recorded call is fetched again every 20 ms
    // until it shows or the 3 seconds run out.
    cancelled = backend_->calls()[0].cancelled;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(cancelled);
}

// Uses its own gateway, started before its backend exists, so the fixture's connected pair is left
// undisturbed. The same gateway must first report the failure and later recover without a restart.
TEST(BackendLifeTest, DownThenUp) {
  ASSERT_TRUE(registry::Init().ok());
  // The port is chosen up front because the gateway needs it now, while the backend takes it over
  // later in the test.
  int port = FreePort();
  GatewayProcess gateway(port);
  // Nothing listens: the call fails fast once the first attempt has failed.
  HttpReply reply;
  // Tries up to 50 times, 20 ms apart, and stops at the first 503. The reply is declared outside
  // the loop so that the checks below see the last attempt.
  for (int i = 0; i < 50; ++i) {
    reply = Exchange(gateway.port(), Get("/wallet/getnowblock"));
    if (reply.status == 503) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(reply.status, 503);
  // The body is JSON, so the quote after desc arrives escaped with a backslash. The search stops
  // after "dialing " because the rest depends on the port and on the system's error text.
  EXPECT_NE(reply.body.find("all SubConns are in TransientFailure, latest connection error: connection error: "
                            "desc = \\\"transport: Error while dialing "),
            std::string::npos)
      << reply.body;

  // The backend comes up; a later attempt connects and calls succeed.
  ScriptedBackend backend([](const RecordedCall&) { return ScriptedReply{}; }, port);
  // The gateway waits between connection attempts, so the first requests after the backend starts
  // may still fail. Twenty seconds leaves time for a later attempt to connect.
  auto until = std::chrono::steady_clock::now() + seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    reply = Exchange(gateway.port(), Get("/wallet/getnowblock"));
    if (reply.status == 200) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Checks the last reply, so running out of time shows up as the error status and body of the
  // final attempt.
  EXPECT_EQ(reply.status, 200) << reply.body;
}

}  // namespace
}  // namespace kova::e2e
