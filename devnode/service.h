// The grpc++ services of the development node: protocol.Wallet over the
// chain's head and protocol.WalletSolidity over its solidified view. Each
// method turns its request into one Chain call and the chain's Status into the
// call's status; no state of their own beyond the node's address, so grpc++
// may call them from any of its threads. The chain must outlive the services.
// Methods of other services (protocol.Database) are not served and answer
// UNIMPLEMENTED.
#ifndef KOVA_DEVNODE_SERVICE_H_
#define KOVA_DEVNODE_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api/api.grpc.pb.h"
#include "devnode/chain.h"

namespace kova::devnode {

// Milliseconds since the epoch; the services read time only through it.
using NowFn = std::function<int64_t()>;
int64_t SystemNowMs();

// The methods both services answer alike, each over its own view of the
// chain: the head for protocol.Wallet, the solidified blocks for
// protocol.WalletSolidity. Defined and instantiated for those two in
// service.cc.
template <typename Base, View kView>
class ChainReads : public Base {
 public:
  explicit ChainReads(Chain* chain) : chain_(chain) {}

  using Ctx = grpc::ServerContext;
  grpc::Status GetAccount(Ctx*, const protocol::Account* req, protocol::Account* reply) override;
  grpc::Status ListAccounts(Ctx*, const protocol::EmptyMessage* req, protocol::AccountList* reply) override;
  grpc::Status ListWitnesses(Ctx*, const protocol::EmptyMessage* req, protocol::WitnessList* reply) override;
  grpc::Status GetAssetIssueList(Ctx*, const protocol::EmptyMessage* req, protocol::AssetIssueList* reply) override;
  grpc::Status GetAssetIssueByAccount(Ctx*, const protocol::Account* req, protocol::AssetIssueList* reply) override;
  grpc::Status GetAssetIssueByName(Ctx*, const protocol::BytesMessage* req,
                                   protocol::AssetIssueContract* reply) override;
  grpc::Status GetNowBlock(Ctx*, const protocol::EmptyMessage* req, protocol::Block* reply) override;
  grpc::Status GetBlockByNum(Ctx*, const protocol::NumberMessage* req, protocol::Block* reply) override;
  grpc::Status TotalTransaction(Ctx*, const protocol::EmptyMessage* req, protocol::NumberMessage* reply) override;
  grpc::Status GetTransactionById(Ctx*, const protocol::BytesMessage* req, protocol::Transaction* reply) override;

 protected:
  Chain* const chain_;
};

class WalletService final : public ChainReads<protocol::Wallet::Service, View::kHead> {
 public:
  WalletService(Chain* chain, NowFn now) : ChainReads(chain), now_(std::move(now)) {}

  // The address ListNodes reports for this node; set once the port is known.
  void SetNodeAddress(std::string host, int port);

  grpc::Status CreateTransaction(Ctx*, const protocol::TransferContract* req, protocol::Transaction* reply) override;
  grpc::Status BroadcastTransaction(Ctx*, const protocol::Transaction* req, protocol::Return* reply) override;
  grpc::Status UpdateAccount(Ctx*, const protocol::AccountUpdateContract* req, protocol::Transaction* reply) override;
  grpc::Status VoteWitnessAccount(Ctx*, const protocol::VoteWitnessContract* req,
                                  protocol::Transaction* reply) override;
  grpc::Status CreateAssetIssue(Ctx*, const protocol::AssetIssueContract* req, protocol::Transaction* reply) override;
  grpc::Status UpdateWitness(Ctx*, const protocol::WitnessUpdateContract* req, protocol::Transaction* reply) override;
  grpc::Status CreateWitness(Ctx*, const protocol::WitnessCreateContract* req, protocol::Transaction* reply) override;
  grpc::Status TransferAsset(Ctx*, const protocol::TransferAssetContract* req, protocol::Transaction* reply) override;
  grpc::Status ParticipateAssetIssue(Ctx*, const protocol::ParticipateAssetIssueContract* req,
                                     protocol::Transaction* reply) override;
  grpc::Status FreezeBalance(Ctx*, const protocol::FreezeBalanceContract* req, protocol::Transaction* reply) override;
  grpc::Status UnfreezeBalance(Ctx*, const protocol::UnfreezeBalanceContract* req,
                               protocol::Transaction* reply) override;
  grpc::Status WithdrawBalance(Ctx*, const protocol::WithdrawBalanceContract* req,
                               protocol::Transaction* reply) override;
  grpc::Status ListNodes(Ctx*, const protocol::EmptyMessage* req, protocol::NodeList* reply) override;
  grpc::Status GetBlockById(Ctx*, const protocol::BytesMessage* req, protocol::Block* reply) override;
  grpc::Status GetBlockByLimitNext(Ctx*, const protocol::BlockLimit* req, protocol::BlockList* reply) override;
  grpc::Status GetBlockByLatestNum(Ctx*, const protocol::NumberMessage* req, protocol::BlockList* reply) override;

 private:
  grpc::Status Create(const google::protobuf::Message& contract, protocol::Transaction* reply);

  const NowFn now_;
  std::mutex address_mutex_;
  std::string host_;  // guarded by address_mutex_
  int port_ = 0;      // guarded by address_mutex_
};

class WalletSolidityService final : public ChainReads<protocol::WalletSolidity::Service, View::kSolid> {
 public:
  using ChainReads::ChainReads;

  grpc::Status GetAssetIssueListByTimestamp(Ctx*, const protocol::NumberMessage* req,
                                            protocol::AssetIssueList* reply) override;
  grpc::Status GetTransactionsByTimestamp(Ctx*, const protocol::TimeMessage* req,
                                          protocol::TransactionList* reply) override;
  grpc::Status GetTransactionsFromThis(Ctx*, const protocol::Account* req, protocol::TransactionList* reply) override;
  grpc::Status GetTransactionsToThis(Ctx*, const protocol::Account* req, protocol::TransactionList* reply) override;
};

}  // namespace kova::devnode

#endif  // KOVA_DEVNODE_SERVICE_H_
