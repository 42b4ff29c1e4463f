// The development node's chain, driven directly with a clock the test sets:
// broadcast checks and their Return codes, sealing in the next block, the
// solidified view's lag, and the contracts whose bookkeeping is easy to get
// wrong (re-votes, asset purchases).
#include "devnode/chain.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devnode/flags.h"
#include "devnode/genesis.h"
#include "devnode/sha256.h"

namespace kova::devnode {
namespace {

// A fixed start keeps the tests independent of the real clock.
constexpr int64_t kGenesisMs = 1'700'000'000'000;
// Accounts that genesis already holds. The tests rely on their roles: Alice has 100,000 coins and
// a frozen stake to vote with, and Carol is the issuer of DevCoin.
const std::string kAlice = GenesisAddress(0x11);
const std::string kBob = GenesisAddress(0x22);
const std::string kCarol = GenesisAddress(0x33);
const std::string kWitness1 = GenesisAddress(0xa1);
const std::string kWitness2 = GenesisAddress(0xa2);


// Checks nothing, so the tests can also use it to build contracts that the chain must refuse.
protocol::TransferContract Transfer(const std::string& from, const std::string& to, int64_t amount) {
  protocol::TransferContract c;
  c.set_owner_address(from);
  c.set_to_address(to);
  c.set_amount(amount);
  return c;
}

// Each test gets a new Chain at genesis and moves now_ itself. The chain receives the time as an
// argument and seals a block just when a test calls ProduceBlock, so what is waiting and what is
// sealed is under the test's control.
class ChainTest : public ::testing::Test {
 protected:
  // Creates a transaction for `contract` at now_ and asserts it was made.
  protocol::Transaction Create(const google::protobuf::Message& contract) {
    protocol::Transaction tx;
    Status st = chain_.CreateTransaction(contract, now_, &tx);
    // ASSERT cannot be used in a function that returns a value, so after a failure the caller
    // still receives tx.
    EXPECT_TRUE(st.ok()) << st.ToString();
    return tx;
  }
  // Creates, broadcasts and seals one contract.
  void Apply(const google::protobuf::Message& contract) {
    // Creation and broadcast happen at the same now_, so the transaction cannot have expired in
    // between. If the broadcast is refused, the ASSERT returns before sealing.
    protocol::Return r = chain_.Broadcast(Create(contract), now_);
    ASSERT_EQ(r.code(), protocol::Return::SUCCESS) << r.message();
    Seal();
  }
  // The clock moves first and the block gets the new time: the first Seal goes from 1000 to 4000
  // ms after genesis, and now_ stays there for what follows.
  void Seal() { chain_.ProduceBlock(now_ += 3000); }
  int64_t Balance(View view, const std::string& address) {
    protocol::Account a;
    EXPECT_TRUE(chain_.GetAccount(view, address, &a).ok());
    return a.balance();
  }

  // One second after genesis, so transactions are later than block 0.
  int64_t now_ = kGenesisMs + 1000;
  Chain chain_{kGenesisMs};
};

TEST_F(ChainTest, GenesisHoldsTheDocumentedAccountsWitnessesAndAsset) {
  protocol::AccountList accounts;
  chain_.ListAccounts(View::kHead, &accounts);
  ASSERT_EQ(accounts.accounts_size(), static_cast<int>(std::size(kGenesisAccounts)));
  EXPECT_EQ(Balance(View::kHead, kAlice), 100'000 * kUnitsPerCoin);

  protocol::WitnessList witnesses;
  // Asks the solidified view, which must already hold the genesis state although no block follows
  // it yet.
  chain_.ListWitnesses(View::kSolid, &witnesses);
  EXPECT_EQ(witnesses.witnesses_size(), 3);

  protocol::AssetIssueContract asset;
  ASSERT_TRUE(chain_.GetAssetIssueByName(View::kHead, "DevCoin", &asset).ok());
  EXPECT_EQ(asset.owner_address(), kCarol);
  EXPECT_EQ(asset.total_supply(), 1'000'000'000);

  protocol::Block block;
  chain_.GetNowBlock(View::kHead, &block);
  // Before anything is sealed, the head is block 0, stamped with the time given to the
  // constructor.
  EXPECT_EQ(block.block_header().raw_data().number(), 0);
  EXPECT_EQ(block.block_header().raw_data().timestamp(), kGenesisMs);
}

TEST_F(ChainTest, CreatedTransactionRefersToTheHeadAndPacksItsContract) {
  // Moves the head to block 1, so the reference checked below cannot be one fixed to genesis.
  Seal();
  protocol::Transaction tx = Create(Transfer(kAlice, kBob, 5));
  const auto& raw = tx.raw_data();
  protocol::Block head;
  chain_.GetNowBlock(View::kHead, &head);
  std::string head_id = Chain::BlockId(head.block_header());
  // The two fields together name a block: bytes 6 and 7 of its id, then bytes 8 to 15. Broadcast
  // refuses a transaction whose pair matches no block, as the TAPOS cases further down show.
  EXPECT_EQ(raw.ref_block_bytes(), head_id.substr(6, 2));
  EXPECT_EQ(raw.ref_block_hash(), head_id.substr(8, 8));
  EXPECT_EQ(raw.timestamp(), now_);
  EXPECT_EQ(raw.expiration(), now_ + kExpirationMs);
  ASSERT_EQ(raw.contract_size(), 1);
  EXPECT_EQ(raw.contract(0).type(), protocol::Transaction::Contract::TransferContract);
  // The type URL is the one protobuf's Any writes when a message is packed, which lets a receiver
  // unpack the parameter by its type.
  EXPECT_EQ(raw.contract(0).parameter().type_url(), "type.googleapis.com/protocol.TransferContract");
  // Creation leaves signing to the client; the tests here broadcast the transactions unsigned.
  EXPECT_EQ(tx.signature_size(), 0);
}

TEST_F(ChainTest, CreateRefusesBadContractsWithTheirCodes) {
  // What is wrong with the contract by itself gives kInvalidArgument; what depends on the state of
  // the chain, such as a missing account or a low balance, gives kFailedPrecondition.
  struct Case {
    protocol::TransferContract contract;
    Code code;
    std::string message;
  };
  // The first owner starts with the right byte, 0x41, but is 6 bytes long instead of 21.
  // GenesisAddress(0x99) is well formed but has no account. The last amount is one unit over
  // 50,000 coins.
  const Case cases[] = {
      {Transfer("\x41short", kBob, 1), Code::kInvalidArgument,
       "owner_address must be a 21-byte address starting with 0x41"},
      {Transfer(kAlice, kBob, 0), Code::kInvalidArgument, "amount must be positive"},
      {Transfer(kAlice, kAlice, 1), Code::kInvalidArgument, "cannot transfer to the owner itself"},
      {Transfer(GenesisAddress(0x99), kBob, 1), Code::kFailedPrecondition, "owner account does not exist"},
      {Transfer(kBob, kAlice, 50'000 * kUnitsPerCoin + 1), Code::kFailedPrecondition,
       "balance is not sufficient"},
  };
  for (const Case& c : cases) {
    protocol::Transaction tx;
    Status st = chain_.CreateTransaction(c.contract, now_, &tx);
    EXPECT_EQ(st, Status(c.code, c.message));
    // A refusal must leave the output without raw data, so a caller cannot mistake it for a usable
    // transaction.
    EXPECT_FALSE(tx.has_raw_data());
  }
}

TEST_F(ChainTest, BroadcastRefusesWithTheCodeOfTheFailedCheck) {
  Seal();
  const protocol::Transaction good = Create(Transfer(kAlice, kBob, kUnitsPerCoin));
  // change edits a copy of the good transaction and at is the time of the broadcast. message holds
  // just the start of the expected text, because some messages go on with a size or a time.
  struct Case {
    std::string name;
    std::function<void(protocol::Transaction&)> change;
    int64_t at;
    protocol::Return::response_code code;
    std::string message;  // prefix
  };
  // Each case breaks one thing, to show which check answers. The data field alone fills
  // kMaxTransactionBytes, so the other fields push the total over the limit. Broadcasting at
  // exactly now_ + kExpirationMs already counts as expired. Adding 86,400,000 ms, one day, to an
  // expiration that is already kExpirationMs ahead puts it past the 24-hour limit.
  const Case cases[] = {
      {"too big", [](auto& tx) { tx.mutable_raw_data()->set_data(std::string(kMaxTransactionBytes, 'x')); },
       now_, protocol::Return::TOO_BIG_TRANSACTION_ERROR, "transaction is "},
      {"no contract", [](auto& tx) { tx.mutable_raw_data()->clear_contract(); }, now_,
       protocol::Return::CONTRACT_VALIDATE_ERROR, "a transaction must carry exactly one contract"},
      {"two contracts", [](auto& tx) { *tx.mutable_raw_data()->add_contract() = tx.raw_data().contract(0); },
       now_, protocol::Return::CONTRACT_VALIDATE_ERROR, "a transaction must carry exactly one contract"},
      {"expired", [](auto&) {}, now_ + kExpirationMs, protocol::Return::TRANSACTION_EXPIRATION_ERROR,
       "transaction expired at "},
      {"expiring too late", [](auto& tx) { tx.mutable_raw_data()->set_expiration(tx.raw_data().expiration() + 86'400'000); },
       now_, protocol::Return::TRANSACTION_EXPIRATION_ERROR, "transaction expiration is more than 24 hours ahead"},
      {"unknown ref block", [](auto& tx) { tx.mutable_raw_data()->set_ref_block_hash(std::string(8, '\0')); },
       now_, protocol::Return::TAPOS_ERROR, "ref_block_bytes and ref_block_hash name no block"},
      {"no ref block", [](auto& tx) { tx.mutable_raw_data()->clear_ref_block_bytes(); }, now_,
       protocol::Return::TAPOS_ERROR, "ref_block_bytes and ref_block_hash name no block"},
      {"overdrawn",
       [](auto& tx) {
         // Replaces just the parameter and keeps the declared type, so the contract is still a
         // proper transfer and fails on its amount, one unit over Alice's 100,000 coins.
         tx.mutable_raw_data()->mutable_contract(0)->mutable_parameter()->PackFrom(
             Transfer(kAlice, kBob, 100'000 * kUnitsPerCoin + 1));
       },
       now_, protocol::Return::CONTRACT_VALIDATE_ERROR, "balance is not sufficient"},
      {"parameter of another kind",
       [](auto& tx) {
         // The declared type stays TransferContract while the parameter now holds a freeze, so the
         // two disagree.
         protocol::FreezeBalanceContract freeze;
         freeze.set_owner_address(kAlice);
         tx.mutable_raw_data()->mutable_contract(0)->mutable_parameter()->PackFrom(freeze);
       },
       now_, protocol::Return::CONTRACT_VALIDATE_ERROR, "contract parameter is not a protocol.TransferContract"},
      {"kind the node does not run",
       [](auto& tx) { tx.mutable_raw_data()->mutable_contract(0)->set_type(protocol::Transaction::Contract::DeployContract); },
       now_, protocol::Return::CONTRACT_VALIDATE_ERROR, "contract type DeployContract is not supported"},
  };
  for (const Case& c : cases) {
    protocol::Transaction tx = good;
    c.change(tx);
    protocol::Return r = chain_.Broadcast(tx, c.at);
    EXPECT_FALSE(r.result()) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.message();
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << c.name << ": " << r.message();
  }
  // None of the refusals left anything behind: the good one still goes through.
  protocol::Return r = chain_.Broadcast(good, now_);
  EXPECT_TRUE(r.result());
  EXPECT_EQ(r.code(), protocol::Return::SUCCESS);
  // Exactly one transaction in the block: no refused variant was queued along with the good one.
  EXPECT_EQ(chain_.ProduceBlock(now_ + 3000).transactions_size(), 1);
}

TEST_F(ChainTest, EveryCreatingKindIsPackedUnderItsOwnTypeAndSealed) {
  Seal();  // block 1 earns its producer an allowance to withdraw
  protocol::Block first;
  ASSERT_TRUE(chain_.GetBlockByNum(View::kHead, 1, &first).ok());
  // Read from the block instead of assumed, so the test does not depend on which witness's turn
  // came first.
  const std::string producer = first.block_header().raw_data().witness_address();

  protocol::TransferAssetContract asset;
  asset.set_asset_name("DevCoin");
  asset.set_owner_address(kAlice);
  asset.set_to_address(kBob);
  asset.set_amount(10);
  // Alice can vote because genesis gave her a frozen stake; 10 votes are well within it.
  protocol::VoteWitnessContract vote;
  vote.set_owner_address(kAlice);
  vote.add_votes()->set_vote_address(kWitness1);
  vote.mutable_votes(0)->set_vote_count(10);
  protocol::WitnessCreateContract witness;
  witness.set_owner_address(kBob);
  witness.set_url("http://bob.example");
  protocol::WitnessUpdateContract update;
  update.set_owner_address(kWitness1);
  update.set_update_url("http://w1.example");
  // Bob issues 1000 units, and the whole supply is expected in his own account at the end. The
  // sale opens at now_ and closes one day later.
  protocol::AssetIssueContract issue;
  issue.set_owner_address(kBob);
  issue.set_name("BobCoin");
  issue.set_total_supply(1000);
  issue.set_qel_num(1);
  issue.set_num(1);
  issue.set_start_time(now_);
  issue.set_end_time(now_ + 86'400'000);
  // Carol issues DevCoin, so she is the seller that to_address must name.
  protocol::ParticipateAssetIssueContract buy;
  buy.set_owner_address(kAlice);
  buy.set_to_address(kCarol);
  buy.set_asset_name("DevCoin");
  buy.set_amount(kUnitsPerCoin);
  protocol::AccountUpdateContract rename;
  rename.set_owner_address(kBob);
  rename.set_account_name("bobby");
  protocol::FreezeBalanceContract freeze;
  freeze.set_owner_address(kBob);
  freeze.set_frozen_balance(2 * kUnitsPerCoin);
  // With a duration of zero the stake can be released at once, which the unfreeze below needs
  // because it is broadcast at the same now_.
  freeze.set_frozen_duration(0);
  protocol::UnfreezeBalanceContract unfreeze;
  unfreeze.set_owner_address(kBob);
  protocol::WithdrawBalanceContract withdraw;
  // The allowance belongs to the producer of block 1, so the withdrawal has to come from that
  // account.
  withdraw.set_owner_address(producer);
  const protocol::TransferContract transfer = Transfer(kAlice, kBob, kUnitsPerCoin);

  // In an order where each one's state allows the next.
  const google::protobuf::Message* contracts[] = {&transfer, &asset,  &vote,   &witness,  &update,   &issue,
                                                  &buy,      &rename, &freeze, &unfreeze, &withdraw};
  // No block is sealed inside this loop, so each contract is checked against the effects of those
  // still waiting: the unfreeze succeeds only because the freeze ahead of it already counts.
  for (const auto* contract : contracts) {
    // The message name, for example "VoteWitnessContract", doubles as the expected enum name and
    // as the end of the type URL, so the list above needs no table of types.
    const std::string name = contract->GetDescriptor()->name();
    protocol::Transaction tx = Create(*contract);
    ASSERT_EQ(tx.raw_data().contract_size(), 1) << name;
    const auto& c = tx.raw_data().contract(0);
    EXPECT_EQ(protocol::Transaction::Contract::ContractType_Name(c.type()), name);
    EXPECT_EQ(c.parameter().type_url(), "type.googleapis.com/protocol." + name);
    protocol::Return r = chain_.Broadcast(tx, now_);
    EXPECT_EQ(r.code(), protocol::Return::SUCCESS) << name << ": " << r.message();
  }
  // All eleven go into one block. now_ is not moved here, unlike in Seal, and the withdrawal time
  // below depends on that.
  EXPECT_EQ(chain_.ProduceBlock(now_ + 3000).transactions_size(), static_cast<int>(std::size(contracts)));

  protocol::Account bob;
  ASSERT_TRUE(chain_.GetAccount(View::kHead, kBob, &bob).ok());
  EXPECT_EQ(bob.account_name(), "bobby");
  EXPECT_TRUE(bob.is_witness());
  EXPECT_EQ(bob.asset().at("BobCoin"), 1000);
  // The freeze was undone in the same block, so no frozen entry remains.
  EXPECT_EQ(bob.frozen_size(), 0);
  protocol::Account paid;
  ASSERT_TRUE(chain_.GetAccount(View::kHead, producer, &paid).ok());
  // The recorded time is that of the creation and broadcast, now_, and not the block's now_ +
  // 3000.
  EXPECT_EQ(paid.latest_withdraw_time(), now_);
}

TEST_F(ChainTest, BroadcastTransferMovesBalancesInTheNextBlockAndSolidLater) {
  // The balances before the transfer are kept, so the checks below compare differences and do not
  // depend on the genesis amounts.
  const int64_t alice = Balance(View::kHead, kAlice);
  const int64_t bob = Balance(View::kHead, kBob);
  protocol::Transaction tx = Create(Transfer(kAlice, kBob, 7 * kUnitsPerCoin));
  ASSERT_TRUE(chain_.Broadcast(tx, now_).result());

  // Waiting: neither view has moved, and the id is unknown.
  EXPECT_EQ(Balance(View::kHead, kAlice), alice);
  protocol::Transaction found;
  EXPECT_EQ(chain_.GetTransactionById(View::kHead, Chain::TransactionId(tx), &found).code(), Code::kNotFound);

  Seal();  // block 1 seals it
  EXPECT_EQ(Balance(View::kHead, kAlice), alice - 7 * kUnitsPerCoin);
  EXPECT_EQ(Balance(View::kHead, kBob), bob + 7 * kUnitsPerCoin);
  // Genesis adds nothing to this total: the transfer is the first transaction counted.
  EXPECT_EQ(chain_.TotalTransaction(View::kHead), 1);
  ASSERT_TRUE(chain_.GetTransactionById(View::kHead, Chain::TransactionId(tx), &found).ok());
  // Sealing adds a result to the stored transaction, while its raw_data must come back byte for
  // byte as it was broadcast.
  ASSERT_EQ(found.ret_size(), 1);
  EXPECT_EQ(found.ret(0).ret(), protocol::Transaction::Result::SUCESS);
  EXPECT_EQ(found.raw_data().SerializeAsString(), tx.raw_data().SerializeAsString());

  // The solidified view trails by two blocks.
  for (int64_t head = 1; head <= 3; ++head) {
    SCOPED_TRACE("head " + std::to_string(head));
    bool solid = head >= 1 + kDefaultSolidLag;
    // The number is held at 0 while the head is below the lag: at head 1 it is 0, not -1.
    EXPECT_EQ(chain_.SolidNumber(), head - kDefaultSolidLag < 0 ? 0 : head - kDefaultSolidLag);
    EXPECT_EQ(Balance(View::kSolid, kBob), solid ? bob + 7 * kUnitsPerCoin : bob);
    EXPECT_EQ(chain_.TotalTransaction(View::kSolid), solid ? 1 : 0);
    EXPECT_EQ(chain_.GetTransactionById(View::kSolid, Chain::TransactionId(tx), &found).ok(), solid);
    protocol::Block block;
    // The block exists in the head view, so the refusal says "not solidified yet" instead of "not
    // found".
    EXPECT_EQ(chain_.GetBlockByNum(View::kSolid, head, &block),
              Status(Code::kNotFound, "block " + std::to_string(head) + " is not solidified yet"));
    // Comes last in the loop, so each round sees the head it is named after; the head is 4 when
    // the loop ends.
    Seal();
  }
  protocol::TransactionList to_bob;
  ASSERT_TRUE(chain_.GetTransactionsToThis(View::kSolid, kBob, &to_bob).ok());
  EXPECT_EQ(to_bob.transaction_size(), 1);
  // The two lists separate the directions: Bob received the transfer and must not appear as its
  // sender.
  protocol::TransactionList from_bob;
  ASSERT_TRUE(chain_.GetTransactionsFromThis(View::kSolid, kBob, &from_bob).ok());
  EXPECT_EQ(from_bob.transaction_size(), 0);
}

TEST_F(ChainTest, RepeatAndDoubleSpendAreRefused) {
  const int64_t bob = Balance(View::kHead, kBob);
  // Sixty percent of the balance: one such spend fits, while two would need 120 percent.
  protocol::Transaction first = Create(Transfer(kBob, kAlice, bob * 6 / 10));
  ASSERT_TRUE(chain_.Broadcast(first, now_).result());
  // The copy is recognized while the first is still waiting; the same check after Seal covers one
  // that is already in a block.
  EXPECT_EQ(chain_.Broadcast(first, now_).code(), protocol::Return::DUP_TRANSACTION_ERROR);

  // The second spend is checked against the first, although no block has sealed either.
  now_ += 1;  // a different timestamp, so a different transaction
  protocol::Transaction second;
  // Creates an acceptable transfer of 10 percent and then swaps in 60 percent, so that the excess
  // is met by Broadcast and not by CreateTransaction.
  ASSERT_TRUE(chain_.CreateTransaction(Transfer(kBob, kCarol, bob / 10), now_, &second).ok());
  protocol::Transaction too_much = second;
  too_much.mutable_raw_data()->mutable_contract(0)->mutable_parameter()->PackFrom(
      Transfer(kBob, kCarol, bob * 6 / 10));
  EXPECT_EQ(chain_.Broadcast(too_much, now_).code(), protocol::Return::CONTRACT_VALIDATE_ERROR);

  Seal();
  EXPECT_EQ(chain_.Broadcast(first, now_).code(), protocol::Return::DUP_TRANSACTION_ERROR);
  // Just the first spend took effect: neither the repeats nor the refused second one moved any
  // coins.
  EXPECT_EQ(Balance(View::kHead, kBob), bob - bob * 6 / 10);
}

TEST_F(ChainTest, ReVoteMovesVotesBetweenWitnesses) {
  // Each call makes a complete ballot of one entry, always cast by Alice.
  auto vote = [](const std::string& witness, int64_t count) {
    protocol::VoteWitnessContract c;
    c.set_owner_address(kAlice);
    auto* v = c.add_votes();
    v->set_vote_address(witness);
    v->set_vote_count(count);
    return c;
  };
  auto votes_of = [&](const std::string& address) {
    protocol::WitnessList list;
    chain_.ListWitnesses(View::kHead, &list);
    for (const auto& w : list.witnesses()) {
      if (w.address() == address) return w.votecount();
    }
    // -1 marks an address that is not in the witness list, to tell it from a witness with zero
    // votes.
    return int64_t{-1};
  };
  Apply(vote(kWitness1, 600));
  EXPECT_EQ(votes_of(kWitness1), 600);
  // A new ballot replaces the old one. Adding them up would give 600 + 400 = 1000, which still
  // fits her voting power, so the limit would not expose stale votes; the zero for the first
  // witness does.
  Apply(vote(kWitness2, 400));
  EXPECT_EQ(votes_of(kWitness1), 0);
  EXPECT_EQ(votes_of(kWitness2), 400);

  // Alice's power is her frozen 1000 coins.
  protocol::Transaction tx;
  // 1001 votes are one more than her power, and that is refused at creation already.
  EXPECT_EQ(chain_.CreateTransaction(vote(kWitness1, 1001), now_, &tx).code(), Code::kFailedPrecondition);
  // Bob has an account but is no witness, so existence alone is not enough to receive votes.
  EXPECT_EQ(chain_.CreateTransaction(vote(kBob, 1), now_, &tx),
            Status(Code::kFailedPrecondition, "vote_address is not a witness"));
}

TEST_F(ChainTest, ParticipateAssetIssueBuysUnitsAtTheIssueRate) {
  protocol::ParticipateAssetIssueContract c;
  c.set_owner_address(kBob);
  c.set_to_address(kCarol);
  c.set_asset_name("DevCoin");
  // Three coins at 100 units each buy 300 units, and the coins go to the issuer, Carol.
  c.set_amount(3 * kUnitsPerCoin);
  const int64_t carol = Balance(View::kHead, kCarol);
  Apply(c);
  protocol::Account bob;
  ASSERT_TRUE(chain_.GetAccount(View::kHead, kBob, &bob).ok());
  EXPECT_EQ(bob.asset().at("DevCoin"), 300);  // 100 units per coin
  EXPECT_EQ(Balance(View::kHead, kCarol), carol + 3 * kUnitsPerCoin);

  // The same purchase, now addressed to Alice, who exists but did not issue the asset; the seller
  // is checked against the issuer and not merely for having an account.
  c.set_to_address(kAlice);
  protocol::Transaction tx;
  EXPECT_EQ(chain_.CreateTransaction(c, now_, &tx),
            Status(Code::kFailedPrecondition, "to_address is not the issuer of the asset"));
}

TEST_F(ChainTest, BlocksLinkByIdAndAnswerRangeQueries) {
  for (int i = 0; i < 4; ++i) Seal();
  protocol::BlockList list;
  // The requested range reaches past the head, which shortens the answer instead of failing.
  ASSERT_TRUE(chain_.GetBlockByLimitNext(1, 10, &list).ok());
  ASSERT_EQ(list.block_size(), 4);  // blocks 1..4 exist
  for (int i = 0; i < list.block_size(); ++i) {
    const auto& raw = list.block(i).block_header().raw_data();
    EXPECT_EQ(raw.number(), i + 1);
    protocol::Block parent;
    // The parent hash must be an id that the lookup accepts. Entry i holds block i + 1, so its
    // parent is block i; for the first entry that is genesis.
    ASSERT_TRUE(chain_.GetBlockById(raw.parenthash(), &parent).ok());
    EXPECT_EQ(parent.block_header().raw_data().number(), i);
    EXPECT_FALSE(raw.witness_address().empty());
  }
  // Cleared so that the size checked next counts the second answer alone.
  list.Clear();
  ASSERT_TRUE(chain_.GetBlockByLatestNum(2, &list).ok());
  ASSERT_EQ(list.block_size(), 2);
  // The latest blocks come oldest first: asking for 2 with the head at 4 gives 3 and then 4.
  EXPECT_EQ(list.block(1).block_header().raw_data().number(), 4);
  // The refused arguments are an empty range, a range of 101 blocks and a count of zero; they are
  // errors, not empty answers.
  EXPECT_EQ(chain_.GetBlockByLimitNext(5, 5, &list).code(), Code::kInvalidArgument);
  EXPECT_EQ(chain_.GetBlockByLimitNext(0, 101, &list).code(), Code::kInvalidArgument);
  EXPECT_EQ(chain_.GetBlockByLatestNum(0, &list).code(), Code::kInvalidArgument);
  protocol::Block block;
  EXPECT_EQ(chain_.GetBlockByNum(View::kHead, 5, &block), Status(Code::kNotFound, "block 5 not found"));
  EXPECT_EQ(chain_.GetBlockById(std::string(32, '\0'), &block).code(), Code::kNotFound);
}

TEST(Sha256Test, KnownDigests) {
  // Lengths around the 55/56/64-byte padding boundaries and a multi-block input.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // Padding adds one byte and an 8-byte length: 55 + 9 = 64 still fits in one block, while 56 and
  // 64 bytes each need a second one. The 1000-byte input takes 16 blocks.
  for (const auto& [input, digest] : cases) EXPECT_EQ(Hex(Sha256(input)), digest) << input.size() << " bytes";
}

TEST(FlagsTest, BlockIntervalDurations) {
  // -1 marks a text that must be refused. A bare number means seconds, so "7" is 7000 ms. Zero,
  // negative and fractional values are refused, and so is the hour unit.
  const std::pair<const char*, int64_t> cases[] = {
      {"3s", 3000}, {"500ms", 500}, {"2m", 120'000}, {"7", 7000},
      {"0", -1},    {"", -1},       {"1h", -1},      {"-3s", -1}, {"1.5s", -1},
  };
  for (const auto& [text, want] : cases) {
    int64_t ms = -1;
    bool ok = ParseDuration(text, &ms);
    EXPECT_EQ(ok, want >= 0) << text;
    // The value is compared only after success; what a refusal leaves in ms is not part of the
    // contract checked here.
    if (ok) {
      EXPECT_EQ(ms, want) << text;
    }
  }
}

TEST(FlagsTest, CommandLinesAndTheirMessages) {
  struct Case {
    std::vector<std::string> args;
    int code;               // -1: carry on
    std::string listen;     // when carrying on
    int64_t interval_ms;
    std::string first_line;  // of standard error, when code is 2
  } cases[] = {
      {{}, -1, "127.0.0.1:50051", 3000, ""},
      {{"-listen", "127.0.0.1:0", "--block_interval=500ms"}, -1, "127.0.0.1:0", 500, ""},
      {{"--listen=[::1]:9"}, -1, "[::1]:9", 3000, ""},
      {{"-listen"}, 2, "", 0, "kova_devnode: flag needs an argument: -listen"},
      {{"-listen=x"}, 2, "", 0, "kova_devnode: invalid value \"x\" for flag -listen: want host:port"},
      {{"-listen=a:70000"}, 2, "", 0, "kova_devnode: invalid value \"a:70000\" for flag -listen: want host:port"},
      {{"-block_interval", "0"}, 2, "", 0,
       "kova_devnode: invalid value \"0\" for flag -block_interval: want a positive duration such as 3s"},
      {{"-nope"}, 2, "", 0, "kova_devnode: flag provided but not defined: -nope"},
      {{"-listen=a:1", "stray"}, 2, "", 0, "kova_devnode: unexpected argument stray"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv_text = {"kova_devnode"};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, which must therefore be complete before this loop and
    // not grow afterwards.
    for (auto& a : argv_text) argv.push_back(a.data());
    Options o;
    // The capture has to end before the assertions, so that their own messages are not swallowed
    // with the parser's.
    testing::internal::CaptureStderr();
    int code = ParseFlags(static_cast<int>(argv.size()), argv.data(), &o);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(code, c.code) << argv_text.back() << " " << err;
    if (code == -1) {
      EXPECT_EQ(o.listen, c.listen);
      EXPECT_EQ(o.block_interval_ms, c.interval_ms);
      EXPECT_EQ(err, "");
    } else {
      // A refusal prints one line with the reason and then the whole usage text, and nothing else;
      // a successful parse prints nothing.
      EXPECT_EQ(err, c.first_line + "\n" + kUsage);
    }
  }
}

}  // namespace
}  // namespace kova::devnode
