// Chain: the development node's whole ledger, kept in memory and lost on exit.
// Accounts, witnesses and asset issues; the blocks from genesis to the head;
// and the transactions broadcast since the head, which the next block seals.
//
// State views. The head view is the state after the head block. The solidified
// view is the state `solid_lag` blocks behind the head (block 0 while the chain
// is shorter); a broadcast transaction shows in the head view once a block has
// sealed it and in the solidified view `solid_lag` blocks later.
//
// Ids. A transaction's id is the SHA-256 of its raw_data's wire bytes. A
// block's id is the SHA-256 of its header's raw_data with the first eight
// bytes replaced by the block number, big-endian, so an id tells its number.
// A transaction refers to a block by ref_block_bytes (bytes 6 and 7 of the
// number) and ref_block_hash (bytes 8 to 15 of the id).
//
// Signatures are neither required nor verified.
//
// Errors are kova::Status values with gRPC codes: InvalidArgument for a
// request that is malformed by itself, NotFound for something the chain does
// not hold, FailedPrecondition for a contract the state refuses. Broadcast
// answers with a protocol.Return instead, as the service does.
//
// Time is passed in by the caller (milliseconds since the epoch), so tests set
// it. Thread safety: every public method takes one mutex; call from any thread.
#ifndef KOVA_DEVNODE_CHAIN_H_
#define KOVA_DEVNODE_CHAIN_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/api.pb.h"
#include "base/status.h"
#include "core/Contract.pb.h"
#include "core/Kova.pb.h"

namespace kova::devnode {

enum class View { kHead, kSolid };

// What a contract may cost or pay, and the limits the node enforces.
inline constexpr int kDefaultSolidLag = 2;
inline constexpr int64_t kWitnessCreateCost = 100 * 1'000'000;  // burnt
inline constexpr int64_t kAssetIssueCost = 1'024 * 1'000'000;   // burnt
inline constexpr int64_t kBlockReward = 32 * 1'000'000;         // to the producer's allowance
inline constexpr int64_t kExpirationMs = 10 * 60 * 1000;        // of a created transaction
inline constexpr int64_t kMaxExpirationAheadMs = 24 * 3600 * 1000;
inline constexpr size_t kMaxTransactionBytes = 64 * 1024;
inline constexpr int64_t kMaxBlocksPerList = 100;
inline constexpr int kMaxListedTransactions = 1000;

// The ledger state after some block: plain data, copied per block.
struct LedgerState {
  std::map<std::string, protocol::Account> accounts;   // by address
  std::map<std::string, protocol::Witness> witnesses;  // by address
  std::vector<protocol::AssetIssueContract> assets;    // in issue order
};

class Chain {
 public:
  // Builds block 0 at `genesis_ms` over the accounts of genesis.h.
  explicit Chain(int64_t genesis_ms, int solid_lag = kDefaultSolidLag);
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // Fills `tx` with an unsigned transaction that carries `contract` (one of
  // the contract messages), refers to the head block, is stamped `now_ms` and
  // expires kExpirationMs later. The contract is checked against the state the
  // next block starts from, so a doomed transaction is refused here already.
  // On error `tx` is left unchanged.
  Status CreateTransaction(const google::protobuf::Message& contract, int64_t now_ms,
                           protocol::Transaction* tx);

  // Checks `tx` (size, form, repeat, expiration, reference block, contract
  // against the state so far) and, when it passes, keeps it for the next
  // block: the answer is result true and SUCCESS. Otherwise the answer carries
  // result false, the Return code of the first failed check and a message,
  // and nothing changes.
  protocol::Return Broadcast(const protocol::Transaction& tx, int64_t now_ms);

  // Seals the transactions waiting since the last block into a new head block
  // stamped `now_ms` (or 1 ms after the head, whichever is later), produced by
  // the next witness in turn. Returns the new block.
  protocol::Block ProduceBlock(int64_t now_ms);

  // Queries. A NotFound error leaves the output untouched.
  Status GetAccount(View view, const std::string& address, protocol::Account* out) const;
  void ListAccounts(View view, protocol::AccountList* out) const;
  void ListWitnesses(View view, protocol::WitnessList* out) const;
  void GetAssetIssueList(View view, protocol::AssetIssueList* out) const;
  Status GetAssetIssueByAccount(View view, const std::string& address,
                                protocol::AssetIssueList* out) const;
  Status GetAssetIssueByName(View view, const std::string& name,
                             protocol::AssetIssueContract* out) const;
  // The assets on sale at `ms`: start_time <= ms < end_time.
  void GetAssetIssueListByTimestamp(View view, int64_t ms, protocol::AssetIssueList* out) const;

  void GetNowBlock(View view, protocol::Block* out) const;
  Status GetBlockByNum(View view, int64_t num, protocol::Block* out) const;
  Status GetBlockById(const std::string& id, protocol::Block* out) const;
  // Blocks start_num <= n < end_num that exist, in order. A range that is
  // empty, reversed, negative or longer than kMaxBlocksPerList is
  // InvalidArgument.
  Status GetBlockByLimitNext(int64_t start_num, int64_t end_num, protocol::BlockList* out) const;
  // The newest `count` blocks (1..kMaxBlocksPerList), oldest first.
  Status GetBlockByLatestNum(int64_t count, protocol::BlockList* out) const;

  // Transactions sealed in the view's blocks.
  int64_t TotalTransaction(View view) const;
  Status GetTransactionById(View view, const std::string& id, protocol::Transaction* out) const;
  // Transactions of blocks stamped begin_ms <= t < end_ms (end_ms 0: no upper
  // bound), at most kMaxListedTransactions, oldest first.
  void GetTransactionsByTimestamp(View view, int64_t begin_ms, int64_t end_ms,
                                  protocol::TransactionList* out) const;
  // Transactions whose contract's owner_address (from) or to_address (to) is
  // `address`, at most kMaxListedTransactions, oldest first.
  Status GetTransactionsFromThis(View view, const std::string& address,
                                 protocol::TransactionList* out) const;
  Status GetTransactionsToThis(View view, const std::string& address,
                               protocol::TransactionList* out) const;

  int64_t HeadNumber() const;
  int64_t SolidNumber() const;

  static std::string TransactionId(const protocol::Transaction& tx);
  static std::string BlockId(const protocol::BlockHeader& header);

 private:
  struct TxPlace {
    int64_t block;
    int index;
  };

  const LedgerState& StateLocked(View view) const;
  int64_t ViewNumberLocked(View view) const;
  // Checks the transaction's reference block against the chain.
  bool RefersToChainLocked(const protocol::Transaction::raw& raw) const;
  // The witness that produces block `number`.
  const protocol::Witness* ProducerLocked(int64_t number) const;
  Status ListByPartyLocked(View view, const std::string& address, bool to,
                           protocol::TransactionList* out) const;

  // Fixed after construction.
  const int solid_lag_;

  mutable std::mutex mutex_;
  // Every block from genesis, and their ids; blocks_[n] is block n.
  std::vector<protocol::Block> blocks_;
  std::vector<std::string> block_ids_;
  std::map<std::string, int64_t> block_by_id_;
  // Transactions sealed so far through block n.
  std::vector<int64_t> total_through_;
  std::map<std::string, TxPlace> sealed_;
  // States after the newest solid_lag_ + 1 blocks, oldest first.
  std::deque<LedgerState> states_;
  // The head state with the waiting transactions applied.
  LedgerState pending_state_;
  std::vector<protocol::Transaction> pending_;
  std::set<std::string> pending_ids_;
};

}  // namespace kova::devnode

#endif  // KOVA_DEVNODE_CHAIN_H_
