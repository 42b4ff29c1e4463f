/*
 * Answers the node's two gRPC services by handing requests to one Chain. ChainReads holds the
 * queries both services share and is compiled once per view, head for Wallet and solidified for
 * WalletSolidity; the two classes after it add their own calls. Contract requests go through
 * Create, which only builds a transaction; the client must send it to BroadcastTransaction before
 * a block can seal it. A handler makes at most one Chain call, and Chain locks inside it, so
 * handlers take no lock for ledger data.
 */
#include "devnode/service.h"

#include <chrono>

namespace kova::devnode {
namespace {

// The cast relies on kova::Status carrying gRPC code numbers, so NotFound becomes NOT_FOUND (5).
// With a non-OK status gRPC sends the client no reply message, so handlers need not clear `reply`.
grpc::Status ToGrpc(const Status& s) {
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(s.code_number()), s.message());
}

}  // namespace

// Wall-clock time, which can step backwards; ProduceBlock copes by stamping a block at least 1 ms
// after the head.
int64_t SystemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- both views

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetAccount(Ctx*, const protocol::Account* req, protocol::Account* reply) {
  return ToGrpc(chain_->GetAccount(kView, req->address(), reply));
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::ListAccounts(Ctx*, const protocol::EmptyMessage*, protocol::AccountList* reply) {
  chain_->ListAccounts(kView, reply);
  return grpc::Status::OK;
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::ListWitnesses(Ctx*, const protocol::EmptyMessage*, protocol::WitnessList* reply) {
  chain_->ListWitnesses(kView, reply);
  return grpc::Status::OK;
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetAssetIssueList(Ctx*, const protocol::EmptyMessage*,
                                                        protocol::AssetIssueList* reply) {
  chain_->GetAssetIssueList(kView, reply);
  return grpc::Status::OK;
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetAssetIssueByAccount(Ctx*, const protocol::Account* req,
                                                             protocol::AssetIssueList* reply) {
  return ToGrpc(chain_->GetAssetIssueByAccount(kView, req->address(), reply));
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetAssetIssueByName(Ctx*, const protocol::BytesMessage* req,
                                                          protocol::AssetIssueContract* reply) {
  return ToGrpc(chain_->GetAssetIssueByName(kView, req->value(), reply));
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetNowBlock(Ctx*, const protocol::EmptyMessage*, protocol::Block* reply) {
  chain_->GetNowBlock(kView, reply);
  return grpc::Status::OK;
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetBlockByNum(Ctx*, const protocol::NumberMessage* req, protocol::Block* reply) {
  return ToGrpc(chain_->GetBlockByNum(kView, req->num(), reply));
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::TotalTransaction(Ctx*, const protocol::EmptyMessage*,
                                                       protocol::NumberMessage* reply) {
  // The count stops at the view's last block: with the default lag of 2, a transaction sealed in
  // block 10 counts for the head at once, but for the solidified view only when block 12 is
  // sealed.
  reply->set_num(chain_->TotalTransaction(kView));
  return grpc::Status::OK;
}

template <typename Base, View kView>
grpc::Status ChainReads<Base, kView>::GetTransactionById(Ctx*, const protocol::BytesMessage* req,
                                                         protocol::Transaction* reply) {
  // A transaction still waiting for its block is not found here, in either view.
  return ToGrpc(chain_->GetTransactionById(kView, req->value(), reply));
}

// The template bodies above are visible only in this file, so both instantiations must be spelled
// out here for other files to link against them. Another base or view would need its own line.
template class ChainReads<protocol::Wallet::Service, View::kHead>;
template class ChainReads<protocol::WalletSolidity::Service, View::kSolid>;

// ---------------------------------------------------------------- Wallet

void WalletService::SetNodeAddress(std::string host, int port) {
  // main calls this after the server has started, since port 0 is resolved only then, so ListNodes
  // may already be running on another thread. The mutex keeps it from pairing a new host with an
  // old port.
  std::lock_guard<std::mutex> lock(address_mutex_);
  host_ = std::move(host);
  port_ = port;
}

// Shared by the contract calls below: taking the Message base lets one body serve them, and Chain
// tells the contract from the message's own type. now_() stamps the transaction, which expires ten
// minutes later. Nothing is queued or charged here.
grpc::Status WalletService::Create(const google::protobuf::Message& contract, protocol::Transaction* reply) {
  return ToGrpc(chain_->CreateTransaction(contract, now_(), reply));
}

grpc::Status WalletService::CreateTransaction(Ctx*, const protocol::TransferContract* req,
                                              protocol::Transaction* reply) {
  return Create(*req, reply);
}

// A refused transaction still returns gRPC OK: the outcome travels in the Return message, so
// callers must look there and not at the RPC status.
grpc::Status WalletService::BroadcastTransaction(Ctx*, const protocol::Transaction* req, protocol::Return* reply) {
  *reply = chain_->Broadcast(*req, now_());
  return grpc::Status::OK;
}

grpc::Status WalletService::UpdateAccount(Ctx*, const protocol::AccountUpdateContract* req,
                                          protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::VoteWitnessAccount(Ctx*, const protocol::VoteWitnessContract* req,
                                               protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::CreateAssetIssue(Ctx*, const protocol::AssetIssueContract* req,
                                             protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::UpdateWitness(Ctx*, const protocol::WitnessUpdateContract* req,
                                          protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::CreateWitness(Ctx*, const protocol::WitnessCreateContract* req,
                                          protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::TransferAsset(Ctx*, const protocol::TransferAssetContract* req,
                                          protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::ParticipateAssetIssue(Ctx*, const protocol::ParticipateAssetIssueContract* req,
                                                  protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::FreezeBalance(Ctx*, const protocol::FreezeBalanceContract* req,
                                          protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::UnfreezeBalance(Ctx*, const protocol::UnfreezeBalanceContract* req,
                                            protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::WithdrawBalance(Ctx*, const protocol::WithdrawBalanceContract* req,
                                            protocol::Transaction* reply) {
  return Create(*req, reply);
}

grpc::Status WalletService::ListNodes(Ctx*, const protocol::EmptyMessage*, protocol::NodeList* reply) {
  // The node has no peers; it lists itself.
  std::lock_guard<std::mutex> lock(address_mutex_);
  protocol::Address* address = reply->add_nodes()->mutable_address();
  address->set_host(host_);
  address->set_port(port_);
  return grpc::Status::OK;
}

grpc::Status WalletService::GetBlockById(Ctx*, const protocol::BytesMessage* req, protocol::Block* reply) {
  // Takes no view, like the two calls after it: blocks up to the head are served, including those
  // not yet solidified.
  return ToGrpc(chain_->GetBlockById(req->value(), reply));
}

grpc::Status WalletService::GetBlockByLimitNext(Ctx*, const protocol::BlockLimit* req, protocol::BlockList* reply) {
  return ToGrpc(chain_->GetBlockByLimitNext(req->startnum(), req->endnum(), reply));
}

grpc::Status WalletService::GetBlockByLatestNum(Ctx*, const protocol::NumberMessage* req,
                                                protocol::BlockList* reply) {
  return ToGrpc(chain_->GetBlockByLatestNum(req->num(), reply));
}

// ---------------------------------------------------------------- WalletSolidity

grpc::Status WalletSolidityService::GetAssetIssueListByTimestamp(Ctx*, const protocol::NumberMessage* req,
                                                                 protocol::AssetIssueList* reply) {
  // `num` is a time here, in milliseconds since the epoch, not a count or a block number.
  chain_->GetAssetIssueListByTimestamp(View::kSolid, req->num(), reply);
  return grpc::Status::OK;
}

grpc::Status WalletSolidityService::GetTransactionsByTimestamp(Ctx*, const protocol::TimeMessage* req,
                                                               protocol::TransactionList* reply) {
  // An unset end reads as 0, which Chain takes as no upper bound, so a request with only a begin
  // time runs up to the solidified block.
  chain_->GetTransactionsByTimestamp(View::kSolid, req->begininmilliseconds(), req->endinmilliseconds(), reply);
  return grpc::Status::OK;
}

grpc::Status WalletSolidityService::GetTransactionsFromThis(Ctx*, const protocol::Account* req,
                                                            protocol::TransactionList* reply) {
  return ToGrpc(chain_->GetTransactionsFromThis(View::kSolid, req->address(), reply));
}

grpc::Status WalletSolidityService::GetTransactionsToThis(Ctx*, const protocol::Account* req,
                                                          protocol::TransactionList* reply) {
  // Matches to_address, so a transfer from alice to bob shows here for bob and in
  // GetTransactionsFromThis for alice.
  return ToGrpc(chain_->GetTransactionsToThis(View::kSolid, req->address(), reply));
}

}  // namespace kova::devnode
