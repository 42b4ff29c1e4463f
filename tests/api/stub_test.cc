// The generated stubs: the method tables against the service list, and
// typed operations against a scripted HTTP/2 backend on loopback.
#include <gtest/gtest.h>

#include <future>

#include "api/api.pb.stub.h"
#include "tests/backend/support.h"

namespace kova::backend {
namespace {

using testing::GrpcOk;
using testing::H2Reply;
using testing::H2Request;
using testing::H2Server;
using testing::LoopThread;

// Both generated method tables are compared by position with hand-written rows, so adding,
// dropping, renaming or reordering a service method fails here until the matching row is changed
// too. No server or connection is involved.
TEST(StubTables, EveryMethodWithItsFullNameAndMessages) {
  struct Row {
    const char* full_method;
    const char* request;
    const char* reply;
  };
  // Row order is part of the expectation. Message names leave out the package, which the check
  // below puts back: "Account" is compared as "protocol.Account".
  const Row kWallet[] = {
      {"/protocol.Wallet/GetAccount", "Account", "Account"},
      {"/protocol.Wallet/CreateTransaction", "TransferContract", "Transaction"},
      {"/protocol.Wallet/BroadcastTransaction", "Transaction", "Return"},
      {"/protocol.Wallet/ListAccounts", "EmptyMessage", "AccountList"},
      {"/protocol.Wallet/UpdateAccount", "AccountUpdateContract", "Transaction"},
      {"/protocol.Wallet/VoteWitnessAccount", "VoteWitnessContract", "Transaction"},
      {"/protocol.Wallet/CreateAssetIssue", "AssetIssueContract", "Transaction"},
      {"/protocol.Wallet/ListWitnesses", "EmptyMessage", "WitnessList"},
      {"/protocol.Wallet/UpdateWitness", "WitnessUpdateContract", "Transaction"},
      {"/protocol.Wallet/CreateWitness", "WitnessCreateContract", "Transaction"},
      {"/protocol.Wallet/TransferAsset", "TransferAssetContract", "Transaction"},
      {"/protocol.Wallet/ParticipateAssetIssue", "ParticipateAssetIssueContract", "Transaction"},
      {"/protocol.Wallet/FreezeBalance", "FreezeBalanceContract", "Transaction"},
      {"/protocol.Wallet/UnfreezeBalance", "UnfreezeBalanceContract", "Transaction"},
      {"/protocol.Wallet/WithdrawBalance", "WithdrawBalanceContract", "Transaction"},
      {"/protocol.Wallet/ListNodes", "EmptyMessage", "NodeList"},
      {"/protocol.Wallet/GetAssetIssueList", "EmptyMessage", "AssetIssueList"},
      {"/protocol.Wallet/GetAssetIssueByAccount", "Account", "AssetIssueList"},
      {"/protocol.Wallet/GetAssetIssueByName", "BytesMessage", "AssetIssueContract"},
      {"/protocol.Wallet/GetNowBlock", "EmptyMessage", "Block"},
      {"/protocol.Wallet/GetBlockByNum", "NumberMessage", "Block"},
      {"/protocol.Wallet/TotalTransaction", "EmptyMessage", "NumberMessage"},
      {"/protocol.Wallet/GetBlockById", "BytesMessage", "Block"},
      {"/protocol.Wallet/GetBlockByLimitNext", "BlockLimit", "BlockList"},
      {"/protocol.Wallet/GetBlockByLatestNum", "NumberMessage", "BlockList"},
      {"/protocol.Wallet/GetTransactionById", "BytesMessage", "Transaction"},
  };
  // Several method names, such as GetAccount, occur in both services, so only the service part of
  // the full path tells these rows from those above.
  const Row kSolidity[] = {
      {"/protocol.WalletSolidity/GetAccount", "Account", "Account"},
      {"/protocol.WalletSolidity/ListAccounts", "EmptyMessage", "AccountList"},
      {"/protocol.WalletSolidity/ListWitnesses", "EmptyMessage", "WitnessList"},
      {"/protocol.WalletSolidity/GetAssetIssueList", "EmptyMessage", "AssetIssueList"},
      {"/protocol.WalletSolidity/GetAssetIssueListByTimestamp", "NumberMessage", "AssetIssueList"},
      {"/protocol.WalletSolidity/GetAssetIssueByAccount", "Account", "AssetIssueList"},
      {"/protocol.WalletSolidity/GetAssetIssueByName", "BytesMessage", "AssetIssueContract"},
      {"/protocol.WalletSolidity/GetNowBlock", "EmptyMessage", "Block"},
      {"/protocol.WalletSolidity/GetBlockByNum", "NumberMessage", "Block"},
      {"/protocol.WalletSolidity/TotalTransaction", "EmptyMessage", "NumberMessage"},
      {"/protocol.WalletSolidity/GetTransactionById", "BytesMessage", "Transaction"},
      {"/protocol.WalletSolidity/GetTransactionsByTimestamp", "TimeMessage", "TransactionList"},
      {"/protocol.WalletSolidity/GetTransactionsFromThis", "Account", "TransactionList"},
      {"/protocol.WalletSolidity/GetTransactionsToThis", "Account", "TransactionList"},
  };
  // The size is asserted before the loop because `want` is a bare pointer and both tables are
  // indexed by the same `i`. A fatal failure returns from this lambda only, so a wrong length in
  // the first table still lets the second be checked.
  auto check = [](const std::vector<StubMethod>& got, const Row* want, size_t n) {
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(got[i].full_method, want[i].full_method);
      EXPECT_EQ(got[i].request->full_name(), std::string("protocol.") + want[i].request) << want[i].full_method;
      EXPECT_EQ(got[i].reply->full_name(), std::string("protocol.") + want[i].reply) << want[i].full_method;
      // The short name must equal what follows the last slash: in "/protocol.Wallet/GetAccount"
      // that slash is at index 16, so the text from 17 on, "GetAccount", is expected.
      EXPECT_EQ(std::string(want[i].full_method).substr(std::string(want[i].full_method).rfind('/') + 1),
                got[i].name);
    }
  };
  check(protocol::WalletClient::Methods(), kWallet, std::size(kWallet));
  check(protocol::WalletSolidityClient::Methods(), kSolidity, std::size(kSolidity));
}

// Lets a test written as straight-line code use the asynchronous stubs: calls complete on the loop
// while the test thread blocks in Await. GoogleTest builds a new fixture, and so a new loop, for
// each test.
class StubTest : public ::testing::Test {
 protected:
  std::shared_ptr<Connection> Dial(const std::string& endpoint) {
    DialOptions opts;
    opts.proxy = ProxyEnvironment{};
    auto c = Connection::Open(loop_.loop(), endpoint, opts);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Runs one typed operation and waits (bounded) for its reply.
  template <typename Reply, typename Start>
  protocol::UnaryReply<Reply> Await(Start start) {
    // The promise carries the result from the completion callback to the waiting test thread.
    std::promise<protocol::UnaryReply<Reply>> p;
    auto f = p.get_future();
    // `start` makes the actual stub call and must pass on both the executor and the callback. The
    // callback may run only once, since a second set_value on the same promise throws.
    start(loop_.loop().get_executor(), [&p](protocol::UnaryReply<Reply> r) { p.set_value(std::move(r)); });
    // A lost completion thus shows up as a test failure after ten seconds instead of a hung run.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not complete";
      return {};
    }
    return f.get();
  }
  LoopThread loop_;
};

TEST_F(StubTest, OperationsCallTheirOwnServiceAndDecodeTheReply) {
  // The handler below captures `block` by reference, so it is declared before the server and
  // destroyed after it.
  protocol::Block block;
  block.mutable_block_header()->mutable_raw_data()->set_number(77);
  // Only the solidity GetAccount path gets an Account; any other path gets the Block. A stub that
  // called the wrong service would therefore miss the balance and the "x-served-by" header checked
  // below.
  H2Server server([&](const H2Request& req) {
    if (req.Header(":path") == "/protocol.WalletSolidity/GetAccount") {
      protocol::Account a;
      a.set_balance(5);
      return GrpcOk(a.SerializeAsString(), {{"x-served-by", "solidity"}});
    }
    // Metadata goes into the trailers here and into the headers in the branch above, so the two
    // calls together check that the client keeps them apart.
    return GrpcOk(block.SerializeAsString(), {}, {{"x-height", "77"}});
  });
  auto wallet = protocol::NewWalletClient(Dial(server.endpoint()));
  auto solidity = protocol::NewWalletSolidityClient(Dial(server.endpoint()));

  auto now = Await<protocol::Block>([&](auto ex, auto done) {
    wallet->GetNowBlock({}, protocol::EmptyMessage(), ex, done);
  });
  ASSERT_TRUE(now.status.ok()) << now.status.ToString();
  EXPECT_EQ(now.reply.block_header().raw_data().number(), 77);
  EXPECT_EQ(now.trailer.Get("x-height"), std::vector<std::string>{"77"});

  protocol::Account who;
  // Two raw bytes, 0x41 and 0x01. Neither is zero, so passing them as a C string loses nothing.
  who.set_address("\x41\x01");
  auto acct = Await<protocol::Account>([&](auto ex, auto done) { solidity->GetAccount({}, who, ex, done); });
  ASSERT_TRUE(acct.status.ok()) << acct.status.ToString();
  EXPECT_EQ(acct.reply.balance(), 5);
  EXPECT_EQ(acct.header.Get("x-served-by"), std::vector<std::string>{"solidity"});

  // Indexing by arrival is reliable although two connections are used: the first call is awaited
  // to its end before the second starts.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header(":path"), "/protocol.Wallet/GetNowBlock");
  // A gRPC message is preceded by a one-byte compression flag and a four-byte length. With no
  // payload both are zero, which leaves five zero bytes.
  EXPECT_EQ(reqs[0].body, std::string(5, '\0'));  // an empty EmptyMessage
  EXPECT_EQ(reqs[1].Header(":path"), "/protocol.WalletSolidity/GetAccount");
  EXPECT_EQ(reqs[1].body, FrameMessage(who.SerializeAsString()));
  EXPECT_EQ(server.connections(), 2);  // each stub on its own connection
}

TEST_F(StubTest, FailuresComeBackWithoutAReplyButWithTheMetadataSent) {
  // Two kinds of failure share this handler: GetBlockByNum gets an undecodable body, and every
  // other path gets an error status from the backend.
  H2Server server([](const H2Request& req) {
    if (req.Header(":path") == "/protocol.Wallet/GetBlockByNum") {
      H2Reply r = GrpcOk("", {{"x-h", "1"}}, {{"x-t", "2"}});
      // Replacing just the body leaves the headers and trailers of a successful reply, so the
      // failure must arise while the client decodes. Both bytes have the varint continuation bit
      // set and nothing follows, so not even the first field tag is complete.
      r.body = FrameMessage("\xff\xff");  // not a Block
      return r;
    }
    H2Reply r = GrpcOk("", {{"x-h", "1"}}, {{"x-t", "2"}});
    // The assignment replaces the whole trailer list, so "x-t" has to be given again. Status 5 is
    // gRPC's NOT_FOUND, expected below as kNotFound with the same message.
    r.trailers = {{"grpc-status", "5"}, {"grpc-message", "no block"}, {"x-t", "2"}};
    return r;
  });
  auto wallet = protocol::NewWalletClient(Dial(server.endpoint()));
  auto missing = Await<protocol::Block>([&](auto ex, auto done) {
    wallet->GetBlockById({}, protocol::BytesMessage(), ex, done);
  });
  EXPECT_EQ(missing.status, Status(Code::kNotFound, "no block"));
  // A serialized size of zero shows that no field of the reply was set.
  EXPECT_EQ(missing.reply.ByteSizeLong(), 0u);
  EXPECT_EQ(missing.header.Get("x-h"), std::vector<std::string>{"1"});
  EXPECT_EQ(missing.trailer.Get("x-t"), std::vector<std::string>{"2"});

  auto garbled = Await<protocol::Block>([&](auto ex, auto done) {
    wallet->GetBlockByNum({}, protocol::NumberMessage(), ex, done);
  });
  EXPECT_EQ(garbled.status,
            InternalError("grpc: failed to unmarshal the received message proto: cannot parse invalid wire-format "
                          "data"));

  // A call that never reaches a backend captures nothing.
  auto down = protocol::NewWalletClient(Dial("127.0.0.1:1"));
  // Connecting starts without a call, and a call made during the attempt would wait for its
  // outcome. Waiting for the failed state first means the call below is refused at once.
  ASSERT_TRUE(testing::WaitFor(
      [&] { return down->connection()->state() == ConnectivityState::kTransientFailure; }));
  auto failed = Await<protocol::Block>([&](auto ex, auto done) {
    down->GetNowBlock({}, protocol::EmptyMessage(), ex, done);
  });
  EXPECT_EQ(failed.status.code(), Code::kUnavailable);
  EXPECT_TRUE(failed.header.empty());
  EXPECT_TRUE(failed.trailer.empty());
}

}  // namespace
}  // namespace kova::backend
