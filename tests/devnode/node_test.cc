// build/kova_devnode as a process on a free loopback port, called with a
// grpc++ client: genesis on both services, a transfer created, broadcast and
// sealed, repeats refused, the solidified view behind the head, errors as call
// statuses, and UNIMPLEMENTED for a service the node does not serve.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/api.grpc.pb.h"

namespace {

// Balances are in units of which one coin holds 1,000,000, so the genesis check of 100'000 * kCoin
// expects 100,000,000,000.
constexpr int64_t kCoin = 1'000'000;
// One 0x41 byte plus twenty filler bytes gives the 21-byte form that the node's owner_address
// check demands.
const std::string kAlice = "\x41" + std::string(20, '\x11');
const std::string kBob = "\x41" + std::string(20, '\x22');

// The node binary, started on a free loopback port with 200 ms blocks; the port comes
// from its first line of standard output. Stopped by pid in the destructor.
class NodeProcess {
 public:
  ~NodeProcess() { Stop(); }

  // Returns "" on success, else what went wrong.
  std::string Start(const std::string& listen = "127.0.0.1:0") {
    const char* dir = std::getenv("KOVA_BUILD_DIR");
    // The fallback "build" is relative, so without KOVA_BUILD_DIR the tests must run from the
    // directory that contains it. execl does no PATH search for a name with a slash.
    std::string binary = std::string(dir != nullptr ? dir : "build") + "/kova_devnode";
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      // The child's standard output becomes the pipe's write end. Both original descriptors can
      // then be closed, as the duplicate survives the exec.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(binary.c_str(), binary.c_str(), "-listen", listen.c_str(), "-block_interval", "200ms",
            static_cast<char*>(nullptr));
      // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from the
      // test process, and 127 stays distinct from the status 1 the busy-port test expects.
      _exit(127);
    }
    // The parent must drop its own write end. Otherwise read would never report end of file after
    // the child exits, and a failed start would show up as a timeout instead.
    close(fds[1]);
    out_fd_ = fds[0];
    std::string line;
    // At most 100 reads of at most 100 ms each.
    for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
      pollfd p{out_fd_, POLLIN, 0};
      // A quiet 100 ms uses up one of the 100 rounds, so a silent node is given up on after about
      // ten seconds.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) return "the node ended before its start-up line";
      // A read may deliver part of the line, so pieces accumulate until a newline appears.
      line.append(buf, n);
    }
    const std::string marker = "listening on ";
    size_t at = line.find(marker);
    size_t end = line.find(',', at);
    if (at == std::string::npos || end == std::string::npos) return "no start-up line: " + line;
    address_ = line.substr(at + marker.size(), end - at - marker.size());
    return "";
  }

  // Sends SIGTERM (unless it has ended) and reaps the process; returns its
  // exit status, or -1 if it had to be killed or was never started.
  int Stop() {
    // This guard makes a second Stop, such as the destructor's after an explicit one, do nothing.
    // It also keeps -1 away from kill, which would signal every process the user may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    int result = -1;
    for (int i = 0; i < 100; ++i) {
      // WNOHANG returns 0 while the node still runs, so the loop allows about five seconds, 100
      // rounds of 50 ms, for it to end by itself.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (result == -1 && waitpid(pid_, &status, WNOHANG) != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    return result;
  }

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  // Held open until Stop, since closing the read end earlier would expose the node to SIGPIPE on
  // later writes to standard output.
  int out_fd_ = -1;
  std::string address_;
};

class NodeTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test has its own node and chain starting at
  // genesis. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    std::string err = node_.Start();
    ASSERT_EQ(err, "");
    auto channel = grpc::CreateChannel(node_.address(), grpc::InsecureChannelCredentials());
    wallet_ = protocol::Wallet::NewStub(channel);
    solidity_ = protocol::WalletSolidity::NewStub(channel);
    database_ = protocol::Database::NewStub(channel);
  }

  // Every call gets its own context with a bounded deadline.
  std::unique_ptr<grpc::ClientContext> Ctx() {
    // A ClientContext cannot be reused for a second call. In Ctx().get() the temporary owner lives
    // until the end of the full expression, which covers the whole blocking call.
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    return ctx;
  }

  int64_t Balance(bool solid, const std::string& address) {
    protocol::Account req, reply;
    req.set_address(address);
    grpc::Status st = solid ? solidity_->GetAccount(Ctx().get(), req, &reply)
                            : wallet_->GetAccount(Ctx().get(), req, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // After a failed call this is the default 0, with the failure already recorded. Inside
    // Eventually, one failed poll therefore fails the test even if a later poll succeeds.
    return reply.balance();
  }

  int64_t HeadNumber(bool solid) {
    protocol::EmptyMessage req;
    protocol::Block block;
    grpc::Status st = solid ? solidity_->GetNowBlock(Ctx().get(), req, &block)
                            : wallet_->GetNowBlock(Ctx().get(), req, &block);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return block.block_header().raw_data().number();
  }

  // Polls `done` up to 200 times, 50 ms apart.
  static bool Eventually(const std::function<bool()>& done) {
    // The condition is tested before the first sleep, so one that already holds costs no delay.
    // The limit is about ten seconds plus the time spent in the calls.
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Declared before the stubs, so it is destroyed after them and the node outlives its clients.
  NodeProcess node_;
  std::unique_ptr<protocol::Wallet::Stub> wallet_;
  std::unique_ptr<protocol::WalletSolidity::Stub> solidity_;
  std::unique_ptr<protocol::Database::Stub> database_;
};

TEST_F(NodeTest, GenesisIsVisibleOnBothServices) {
  EXPECT_EQ(Balance(false, kAlice), 100'000 * kCoin);
  EXPECT_EQ(Balance(true, kAlice), 100'000 * kCoin);

  protocol::WitnessList witnesses;
  ASSERT_TRUE(wallet_->ListWitnesses(Ctx().get(), protocol::EmptyMessage(), &witnesses).ok());
  EXPECT_EQ(witnesses.witnesses_size(), 3);

  protocol::BytesMessage name;
  name.set_value("DevCoin");
  protocol::AssetIssueContract asset;
  ASSERT_TRUE(solidity_->GetAssetIssueByName(Ctx().get(), name, &asset).ok());
  EXPECT_EQ(asset.total_supply(), 1'000'000'000);

  protocol::NodeList nodes;
  ASSERT_TRUE(wallet_->ListNodes(Ctx().get(), protocol::EmptyMessage(), &nodes).ok());
  // ASSERT rather than EXPECT, because nodes(0) below must not be read from an empty list.
  ASSERT_EQ(nodes.nodes_size(), 1);
  EXPECT_EQ(nodes.nodes(0).address().host() + ":" + std::to_string(nodes.nodes(0).address().port()),
            node_.address());
}

TEST_F(NodeTest, BroadcastTransferIsSealedOnceAndRepeatsAreRefused) {
  const int64_t alice = Balance(false, kAlice);
  const int64_t bob = Balance(false, kBob);
  protocol::TransferContract transfer;
  transfer.set_owner_address(kAlice);
  transfer.set_to_address(kBob);
  transfer.set_amount(5 * kCoin);
  protocol::Transaction tx;
  ASSERT_TRUE(wallet_->CreateTransaction(Ctx().get(), transfer, &tx).ok());

  protocol::Return ret;
  ASSERT_TRUE(wallet_->BroadcastTransaction(Ctx().get(), tx, &ret).ok());
  EXPECT_TRUE(ret.result()) << ret.message();
  EXPECT_EQ(ret.code(), protocol::Return::SUCCESS);
  ASSERT_TRUE(wallet_->BroadcastTransaction(Ctx().get(), tx, &ret).ok());
  EXPECT_FALSE(ret.result());
  EXPECT_EQ(ret.code(), protocol::Return::DUP_TRANSACTION_ERROR);

  // Waiting for any change, not for the expected sum, lets a wrong amount fail at once in the next
  // line with both values printed.
  ASSERT_TRUE(Eventually([&] { return Balance(false, kBob) != bob; }));
  EXPECT_EQ(Balance(false, kBob), bob + 5 * kCoin);
  EXPECT_EQ(Balance(false, kAlice), alice - 5 * kCoin);
  protocol::NumberMessage total;
  ASSERT_TRUE(wallet_->TotalTransaction(Ctx().get(), protocol::EmptyMessage(), &total).ok());
  // The chain is new, so the count is exactly this transfer; the refused repeat must not add to
  // it.
  EXPECT_EQ(total.num(), 1);

  // Sealed, it is still a repeat; the solidified view catches up later.
  ASSERT_TRUE(wallet_->BroadcastTransaction(Ctx().get(), tx, &ret).ok());
  EXPECT_EQ(ret.code(), protocol::Return::DUP_TRANSACTION_ERROR);
  ASSERT_TRUE(Eventually([&] { return Balance(true, kBob) == bob + 5 * kCoin; }));
}

TEST_F(NodeTest, SolidifiedViewTrailsTheHead) {
  // With a lag of at least two blocks, head 3 is the lowest at which the solidified number can be
  // 1, which the two checks below need together.
  ASSERT_TRUE(Eventually([&] { return HeadNumber(false) >= 3; }));
  // Asked first, the solidified number can only be further behind.
  int64_t solid = HeadNumber(true);
  int64_t head = HeadNumber(false);
  EXPECT_GE(solid, 1);
  EXPECT_LE(solid, head - 2);

  protocol::NumberMessage num;
  // At 200 ms a block, 1000 more blocks would take over three minutes, so this number cannot be
  // reached during the call.
  num.set_num(head + 1000);
  protocol::Block block;
  EXPECT_EQ(solidity_->GetBlockByNum(Ctx().get(), num, &block).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(NodeTest, FailuresTravelAsStatusesOrReturnCodes) {
  protocol::TransferContract bad;
  bad.set_owner_address("short");
  bad.set_to_address(kBob);
  bad.set_amount(1);
  protocol::Transaction tx;
  grpc::Status st = wallet_->CreateTransaction(Ctx().get(), bad, &tx);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "owner_address must be a 21-byte address starting with 0x41");

  protocol::Account nobody, account;
  // Well formed but unfunded: it passes the address format check, so the error comes from the
  // account lookup.
  nobody.set_address("\x41" + std::string(20, '\x77'));
  st = wallet_->GetAccount(Ctx().get(), nobody, &account);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "account not found");

  // A refused broadcast is a successful call whose Return says why.
  protocol::Return ret;
  // An empty Transaction holds zero contracts, which breaks the exactly-one rule named in the
  // message.
  ASSERT_TRUE(wallet_->BroadcastTransaction(Ctx().get(), protocol::Transaction(), &ret).ok());
  EXPECT_FALSE(ret.result());
  EXPECT_EQ(ret.code(), protocol::Return::CONTRACT_VALIDATE_ERROR);
  EXPECT_EQ(ret.message(), "a transaction must carry exactly one contract");
}

TEST_F(NodeTest, UnservedMethodIsUnimplementedAndSigtermStopsCleanly) {
  protocol::DynamicProperties props;
  // The stub comes from the shared proto definitions, so the call compiles and is sent; the
  // refusal comes from the server.
  grpc::Status st = database_->GetDynamicProperties(Ctx().get(), protocol::EmptyMessage(), &props);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Stop gives 0 just for a normal exit with status 0. A node killed by the signal itself would
  // give -1.
  EXPECT_EQ(node_.Stop(), 0);
}

TEST_F(NodeTest, SecondNodeOnABusyPortFailsInsteadOfSharingIt) {
  NodeProcess second;
  EXPECT_EQ(second.Start(node_.address()), "the node ended before its start-up line");
  // The failed Start leaves pid_ set, so Stop can still reap the child and report its status.
  // Expecting 1 rules out 127, a binary that could not be executed.
  EXPECT_EQ(second.Stop(), 1);
}

}  // namespace
