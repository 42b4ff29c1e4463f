// The compiled schema against the published tables: every message, field
// number, name, type, cardinality and JSON name; every enumerator; every
// service method with its HTTP binding; the file names and imports. The
// tables below are the reference; the .proto files must match them exactly,
// misspellings included.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include "api/api.pb.h"
#include "core/Contract.pb.h"
#include "core/Discover.pb.h"
#include "core/Kova.pb.h"
#include "core/KovaInventoryItems.pb.h"
#include "google/api/annotations.pb.h"

namespace {

namespace pb = google::protobuf;

// One expected field. The field test looks up the message by path and then the field by number,
// and compares the remaining columns with what the descriptor says.
struct FieldRow {
  const char* message;  // path below the package
  // The lookup key within the message. Gaps are part of the contract: TXInput goes from 1 to 4,
  // and a field moved into the gap would fail both the lookup and the wire format.
  int number;
  const char* name;
  // Must be spelled exactly as TypeOf returns it, so a map has no blank after the comma:
  // "map<string,int64>". A nested type carries its outer names, as in "Account.Frozen".
  const char* type;  // scalar name, path below the package, or a full google.* name
  // A map is a repeated field of entry messages in the descriptor, so 'M' rows are expected to be
  // repeated as well as maps.
  char cardinality;  // 'S' single, 'R' repeated, 'M' map
  // The default JSON name drops each underscore and raises the letter after it: vote_address
  // becomes voteAddress. Names without underscores stay untouched, so ContractName keeps its
  // capital and txID its ending.
  const char* json_name;
};

// Row order is free here, because fields are found by number, but the number of rows is not: the
// rows of each message are counted and must equal its field count, so a row entered twice fails as
// surely as one left out. The entry type that protobuf creates for a map field is a message of its
// own, so Account.AssetEntry needs rows too. EmptyMessage has no fields and therefore no row.
const FieldRow kFields[] = {
    {"AccountId", 1, "name", "bytes", 'S', "name"},
    {"AccountId", 2, "address", "bytes", 'S', "address"},
    {"Vote", 1, "vote_address", "bytes", 'S', "voteAddress"},
    {"Vote", 2, "vote_count", "int64", 'S', "voteCount"},
    {"Account", 1, "account_name", "bytes", 'S', "accountName"},
    {"Account", 2, "type", "AccountType", 'S', "type"},
    {"Account", 3, "address", "bytes", 'S', "address"},
    {"Account", 4, "balance", "int64", 'S', "balance"},
    {"Account", 5, "votes", "Vote", 'R', "votes"},
    {"Account", 6, "asset", "map<string,int64>", 'M', "asset"},
    {"Account", 7, "frozen", "Account.Frozen", 'R', "frozen"},
    {"Account", 8, "bandwidth", "int64", 'S', "bandwidth"},
    {"Account", 9, "create_time", "int64", 'S', "createTime"},
    {"Account", 10, "latest_opration_time", "int64", 'S', "latestOprationTime"},
    {"Account", 11, "allowance", "int64", 'S', "allowance"},
    {"Account", 12, "latest_withdraw_time", "int64", 'S', "latestWithdrawTime"},
    {"Account", 13, "code", "bytes", 'S', "code"},
    {"Account", 14, "is_witness", "bool", 'S', "isWitness"},
    {"Account", 15, "is_committee", "bool", 'S', "isCommittee"},
    {"Account.Frozen", 1, "frozen_balance", "int64", 'S', "frozenBalance"},
    {"Account.Frozen", 2, "expire_time", "int64", 'S', "expireTime"},
    {"acuthrity", 1, "account", "AccountId", 'S', "account"},
    {"acuthrity", 2, "permission_name", "bytes", 'S', "permissionName"},
    {"permision", 1, "account", "AccountId", 'S', "account"},
    {"Witness", 1, "address", "bytes", 'S', "address"},
    {"Witness", 2, "voteCount", "int64", 'S', "voteCount"},
    {"Witness", 3, "pubKey", "bytes", 'S', "pubKey"},
    {"Witness", 4, "url", "string", 'S', "url"},
    {"Witness", 5, "totalProduced", "int64", 'S', "totalProduced"},
    {"Witness", 6, "totalMissed", "int64", 'S', "totalMissed"},
    {"Witness", 7, "latestBlockNum", "int64", 'S', "latestBlockNum"},
    {"Witness", 8, "latestSlotNum", "int64", 'S', "latestSlotNum"},
    {"Witness", 9, "isJobs", "bool", 'S', "isJobs"},
    {"Votes", 1, "address", "bytes", 'S', "address"},
    {"Votes", 2, "old_votes", "Vote", 'R', "oldVotes"},
    {"Votes", 3, "new_votes", "Vote", 'R', "newVotes"},
    {"TXOutput", 1, "value", "int64", 'S', "value"},
    {"TXOutput", 2, "pubKeyHash", "bytes", 'S', "pubKeyHash"},
    {"TXInput", 1, "raw_data", "TXInput.raw", 'S', "rawData"},
    {"TXInput", 4, "signature", "bytes", 'S', "signature"},
    {"TXInput.raw", 1, "txID", "bytes", 'S', "txID"},
    {"TXInput.raw", 2, "vout", "int64", 'S', "vout"},
    {"TXInput.raw", 3, "pubKey", "bytes", 'S', "pubKey"},
    {"TXOutputs", 1, "outputs", "TXOutput", 'R', "outputs"},
    {"Transaction", 1, "raw_data", "Transaction.raw", 'S', "rawData"},
    {"Transaction", 2, "signature", "bytes", 'R', "signature"},
    {"Transaction", 5, "ret", "Transaction.Result", 'R', "ret"},
    {"Transaction.Contract", 1, "type", "Transaction.Contract.ContractType", 'S', "type"},
    {"Transaction.Contract", 2, "parameter", "google.protobuf.Any", 'S', "parameter"},
    {"Transaction.Contract", 3, "provider", "bytes", 'S', "provider"},
    {"Transaction.Contract", 4, "ContractName", "bytes", 'S', "ContractName"},
    {"Transaction.Result", 1, "fee", "int64", 'S', "fee"},
    {"Transaction.Result", 2, "ret", "Transaction.Result.code", 'S', "ret"},
    {"Transaction.raw", 1, "ref_block_bytes", "bytes", 'S', "refBlockBytes"},
    {"Transaction.raw", 3, "ref_block_num", "int64", 'S', "refBlockNum"},
    {"Transaction.raw", 4, "ref_block_hash", "bytes", 'S', "refBlockHash"},
    {"Transaction.raw", 8, "expiration", "int64", 'S', "expiration"},
    {"Transaction.raw", 9, "auths", "acuthrity", 'R', "auths"},
    {"Transaction.raw", 10, "data", "bytes", 'S', "data"},
    {"Transaction.raw", 11, "contract", "Transaction.Contract", 'R', "contract"},
    {"Transaction.raw", 12, "scripts", "bytes", 'S', "scripts"},
    {"Transaction.raw", 14, "timestamp", "int64", 'S', "timestamp"},
    {"BlockHeader", 1, "raw_data", "BlockHeader.raw", 'S', "rawData"},
    {"BlockHeader", 2, "witness_signature", "bytes", 'S', "witnessSignature"},
    {"BlockHeader.raw", 1, "timestamp", "int64", 'S', "timestamp"},
    {"BlockHeader.raw", 2, "txTrieRoot", "bytes", 'S', "txTrieRoot"},
    {"BlockHeader.raw", 3, "parentHash", "bytes", 'S', "parentHash"},
    {"BlockHeader.raw", 7, "number", "int64", 'S', "number"},
    {"BlockHeader.raw", 8, "witness_id", "int64", 'S', "witnessId"},
    {"BlockHeader.raw", 9, "witness_address", "bytes", 'S', "witnessAddress"},
    {"Block", 1, "transactions", "Transaction", 'R', "transactions"},
    {"Block", 2, "block_header", "BlockHeader", 'S', "blockHeader"},
    {"ChainInventory", 1, "ids", "ChainInventory.BlockId", 'R', "ids"},
    {"ChainInventory", 2, "remain_num", "int64", 'S', "remainNum"},
    {"ChainInventory.BlockId", 1, "hash", "bytes", 'S', "hash"},
    {"ChainInventory.BlockId", 2, "number", "int64", 'S', "number"},
    {"BlockInventory", 1, "ids", "BlockInventory.BlockId", 'R', "ids"},
    {"BlockInventory", 2, "type", "BlockInventory.Type", 'S', "type"},
    {"Inventory", 1, "type", "Inventory.InventoryType", 'S', "type"},
    {"Inventory", 2, "ids", "bytes", 'R', "ids"},
    {"Items", 1, "type", "Items.ItemType", 'S', "type"},
    {"Items", 2, "blocks", "Block", 'R', "blocks"},
    {"Items", 3, "block_headers", "BlockHeader", 'R', "blockHeaders"},
    {"Items", 4, "transactions", "Transaction", 'R', "transactions"},
    {"DynamicProperties", 1, "last_solidity_block_num", "int64", 'S', "lastSolidityBlockNum"},
    {"DisconnectMessage", 1, "reason", "ReasonCode", 'S', "reason"},
    {"HelloMessage", 1, "from", "Endpoint", 'S', "from"},
    {"HelloMessage", 2, "version", "int32", 'S', "version"},
    {"HelloMessage", 3, "timestamp", "int64", 'S', "timestamp"},
    {"AccountCreateContract", 1, "type", "AccountType", 'S', "type"},
    {"AccountCreateContract", 2, "account_name", "bytes", 'S', "accountName"},
    {"AccountCreateContract", 3, "owner_address", "bytes", 'S', "ownerAddress"},
    {"AccountUpdateContract", 1, "account_name", "bytes", 'S', "accountName"},
    {"AccountUpdateContract", 2, "owner_address", "bytes", 'S', "ownerAddress"},
    {"TransferContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"TransferContract", 2, "to_address", "bytes", 'S', "toAddress"},
    {"TransferContract", 3, "amount", "int64", 'S', "amount"},
    {"TransferAssetContract", 1, "asset_name", "bytes", 'S', "assetName"},
    {"TransferAssetContract", 2, "owner_address", "bytes", 'S', "ownerAddress"},
    {"TransferAssetContract", 3, "to_address", "bytes", 'S', "toAddress"},
    {"TransferAssetContract", 4, "amount", "int64", 'S', "amount"},
    {"VoteAssetContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"VoteAssetContract", 2, "vote_address", "bytes", 'R', "voteAddress"},
    {"VoteAssetContract", 3, "support", "bool", 'S', "support"},
    {"VoteAssetContract", 5, "count", "int32", 'S', "count"},
    {"VoteWitnessContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"VoteWitnessContract", 2, "votes", "VoteWitnessContract.Vote", 'R', "votes"},
    {"VoteWitnessContract", 3, "support", "bool", 'S', "support"},
    {"VoteWitnessContract.Vote", 1, "vote_address", "bytes", 'S', "voteAddress"},
    {"VoteWitnessContract.Vote", 2, "vote_count", "int64", 'S', "voteCount"},
    {"WitnessCreateContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"WitnessCreateContract", 2, "url", "bytes", 'S', "url"},
    {"WitnessUpdateContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"WitnessUpdateContract", 12, "update_url", "bytes", 'S', "updateUrl"},
    {"AssetIssueContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"AssetIssueContract", 2, "name", "bytes", 'S', "name"},
    {"AssetIssueContract", 4, "total_supply", "int64", 'S', "totalSupply"},
    {"AssetIssueContract", 6, "qel_num", "int32", 'S', "qelNum"},
    {"AssetIssueContract", 8, "num", "int32", 'S', "num"},
    {"AssetIssueContract", 9, "start_time", "int64", 'S', "startTime"},
    {"AssetIssueContract", 10, "end_time", "int64", 'S', "endTime"},
    {"AssetIssueContract", 15, "decay_ratio", "int32", 'S', "decayRatio"},
    {"AssetIssueContract", 16, "vote_score", "int32", 'S', "voteScore"},
    {"AssetIssueContract", 20, "description", "bytes", 'S', "description"},
    {"AssetIssueContract", 21, "url", "bytes", 'S', "url"},
    {"ParticipateAssetIssueContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"ParticipateAssetIssueContract", 2, "to_address", "bytes", 'S', "toAddress"},
    {"ParticipateAssetIssueContract", 3, "asset_name", "bytes", 'S', "assetName"},
    {"ParticipateAssetIssueContract", 4, "amount", "int64", 'S', "amount"},
    {"DeployContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"DeployContract", 2, "script", "bytes", 'S', "script"},
    {"FreezeBalanceContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"FreezeBalanceContract", 2, "frozen_balance", "int64", 'S', "frozenBalance"},
    {"FreezeBalanceContract", 3, "frozen_duration", "int64", 'S', "frozenDuration"},
    {"Return", 1, "result", "bool", 'S', "result"},
    {"Return", 2, "code", "Return.response_code", 'S', "code"},
    {"Return", 3, "message", "bytes", 'S', "message"},
    {"BlockReference", 1, "block_num", "int64", 'S', "blockNum"},
    {"BlockReference", 2, "block_hash", "bytes", 'S', "blockHash"},
    {"AccountList", 1, "accounts", "Account", 'R', "accounts"},
    {"WitnessList", 1, "witnesses", "Witness", 'R', "witnesses"},
    {"AssetIssueList", 1, "assetIssue", "AssetIssueContract", 'R', "assetIssue"},
    {"BlockList", 1, "block", "Block", 'R', "block"},
    {"TransactionList", 1, "transaction", "Transaction", 'R', "transaction"},
    {"NodeList", 1, "nodes", "Node", 'R', "nodes"},
    {"Node", 1, "address", "Address", 'S', "address"},
    {"Address", 1, "host", "bytes", 'S', "host"},
    {"Address", 2, "port", "int32", 'S', "port"},
    {"NumberMessage", 1, "num", "int64", 'S', "num"},
    {"BytesMessage", 1, "value", "bytes", 'S', "value"},
    {"TimeMessage", 1, "beginInMilliseconds", "int64", 'S', "beginInMilliseconds"},
    {"TimeMessage", 2, "endInMilliseconds", "int64", 'S', "endInMilliseconds"},
    {"BlockLimit", 1, "startNum", "int64", 'S', "startNum"},
    {"BlockLimit", 2, "endNum", "int64", 'S', "endNum"},
    {"TransactionLimit", 1, "transactionId", "bytes", 'S', "transactionId"},
    {"TransactionLimit", 2, "limitNum", "int64", 'S', "limitNum"},
    {"Endpoint", 1, "address", "bytes", 'S', "address"},
    {"Endpoint", 2, "port", "int32", 'S', "port"},
    {"Endpoint", 3, "nodeId", "bytes", 'S', "nodeId"},
    {"PingMessage", 1, "from", "Endpoint", 'S', "from"},
    {"PingMessage", 2, "to", "Endpoint", 'S', "to"},
    {"PingMessage", 3, "version", "int32", 'S', "version"},
    {"PingMessage", 4, "timestamp", "int64", 'S', "timestamp"},
    {"PongMessage", 1, "from", "Endpoint", 'S', "from"},
    {"PongMessage", 2, "echo", "int32", 'S', "echo"},
    {"PongMessage", 3, "timestamp", "int64", 'S', "timestamp"},
    {"FindNeighbours", 1, "from", "Endpoint", 'S', "from"},
    {"FindNeighbours", 2, "targetId", "bytes", 'S', "targetId"},
    {"FindNeighbours", 3, "timestamp", "int64", 'S', "timestamp"},
    {"Neighbours", 1, "from", "Endpoint", 'S', "from"},
    {"Neighbours", 2, "neighbours", "Endpoint", 'R', "neighbours"},
    {"Neighbours", 3, "timestamp", "int64", 'S', "timestamp"},
    {"InventoryItems", 1, "type", "int32", 'S', "type"},
    {"InventoryItems", 2, "items", "bytes", 'R', "items"},
    {"Account.AssetEntry", 1, "key", "string", 'S', "key"},
    {"Account.AssetEntry", 2, "value", "int64", 'S', "value"},
    {"BlockInventory.BlockId", 1, "hash", "bytes", 'S', "hash"},
    {"BlockInventory.BlockId", 2, "number", "int64", 'S', "number"},
    {"UnfreezeBalanceContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
    {"WithdrawBalanceContract", 1, "owner_address", "bytes", 'S', "ownerAddress"},
};

// One expected enumerator. Unlike the field rows, these also carry meaning in their order, which
// stands for the order of declaration within one enumeration.
struct EnumRow {
  const char* enumeration;  // path below the package
  int number;
  // The bare name as declared, without the prefix that generated C++ constants have for nested
  // enumerations. QEL can therefore appear twice, as 0 in one enumeration and as 1 in another.
  const char* name;
};

// Rows of one enumeration must stay in declaration order, since the test derives the expected
// index from the rows seen so far. Index and number part ways at gaps: CustomContract is the
// fifteenth ContractType row, so its index is 14 while its number is 20. A new enumerator goes
// where the .proto file declares it, not simply at the end.
const EnumRow kEnumerators[] = {
    {"Transaction.Contract.ContractType", 0, "AccountCreateContract"},
    {"Transaction.Contract.ContractType", 1, "TransferContract"},
    {"Transaction.Contract.ContractType", 2, "TransferAssetContract"},
    {"Transaction.Contract.ContractType", 3, "VoteAssetContract"},
    {"Transaction.Contract.ContractType", 4, "VoteWitnessContract"},
    {"Transaction.Contract.ContractType", 5, "WitnessCreateContract"},
    {"Transaction.Contract.ContractType", 6, "AssetIssueContract"},
    {"Transaction.Contract.ContractType", 7, "DeployContract"},
    {"Transaction.Contract.ContractType", 8, "WitnessUpdateContract"},
    {"Transaction.Contract.ContractType", 9, "ParticipateAssetIssueContract"},
    {"Transaction.Contract.ContractType", 10, "AccountUpdateContract"},
    {"Transaction.Contract.ContractType", 11, "FreezeBalanceContract"},
    {"Transaction.Contract.ContractType", 12, "UnfreezeBalanceContract"},
    {"Transaction.Contract.ContractType", 13, "WithdrawBalanceContract"},
    {"Transaction.Contract.ContractType", 20, "CustomContract"},
    {"Transaction.Result.code", 0, "SUCESS"},
    {"Transaction.Result.code", 1, "FAILED"},
    {"BlockInventory.Type", 0, "SYNC"},
    {"BlockInventory.Type", 1, "ADVTISE"},
    {"BlockInventory.Type", 2, "FETCH"},
    {"Inventory.InventoryType", 0, "QEL"},
    {"Inventory.InventoryType", 1, "BLOCK"},
    {"Items.ItemType", 0, "ERR"},
    {"Items.ItemType", 1, "QEL"},
    {"Items.ItemType", 2, "BLOCK"},
    {"Items.ItemType", 3, "BLOCKHEADER"},
    {"AccountType", 0, "Normal"},
    {"AccountType", 1, "AssetIssue"},
    {"AccountType", 2, "Contract"},
    {"ReasonCode", 0, "REQUESTED"},
    {"ReasonCode", 2, "BAD_PROTOCOL"},
    {"ReasonCode", 4, "TOO_MANY_PEERS"},
    {"ReasonCode", 5, "DUPLICATE_PEER"},
    {"ReasonCode", 6, "INCOMPATIBLE_PROTOCOL"},
    {"ReasonCode", 7, "NULL_IDENTITY"},
    {"ReasonCode", 8, "PEER_QUITING"},
    {"ReasonCode", 9, "UNEXPECTED_IDENTITY"},
    {"ReasonCode", 10, "LOCAL_IDENTITY"},
    {"ReasonCode", 11, "PING_TIMEOUT"},
    {"ReasonCode", 16, "USER_REASON"},
    {"ReasonCode", 17, "RESET"},
    {"ReasonCode", 18, "SYNC_FAIL"},
    {"ReasonCode", 19, "FETCH_FAIL"},
    {"ReasonCode", 20, "BAD_TX"},
    {"ReasonCode", 21, "BAD_BLOCK"},
    {"ReasonCode", 22, "FORKED"},
    {"ReasonCode", 23, "UNLINKABLE"},
    {"ReasonCode", 24, "INCOMPATIBLE_VERSION"},
    {"ReasonCode", 25, "INCOMPATIBLE_CHAIN"},
    {"ReasonCode", 32, "TIME_OUT"},
    {"ReasonCode", 33, "CONNECT_FAIL"},
    {"ReasonCode", 255, "UNKNOWN"},
    {"Return.response_code", 0, "SUCCESS"},
    {"Return.response_code", 1, "SIGERROR"},
    {"Return.response_code", 2, "CONTRACT_VALIDATE_ERROR"},
    {"Return.response_code", 3, "CONTRACT_EXE_ERROR"},
    {"Return.response_code", 4, "BANDWITH_ERROR"},
    {"Return.response_code", 5, "DUP_TRANSACTION_ERROR"},
    {"Return.response_code", 6, "TAPOS_ERROR"},
    {"Return.response_code", 7, "TOO_BIG_TRANSACTION_ERROR"},
    {"Return.response_code", 8, "TRANSACTION_EXPIRATION_ERROR"},
    {"Return.response_code", 9, "SERVER_BUSY"},
    {"Return.response_code", 20, "OTHER_ERROR"},
};

// One expected service method. Its position among the rows of the same service is the method's
// expected index, so no column is needed for it.
struct MethodRow {
  const char* service;
  const char* method;
  // Request and reply are paths below the package and are completed by Qualified before they are
  // compared with the full type names.
  const char* request;
  const char* reply;
  const char* post_path;  // "" when the method has no HTTP binding
  bool also_get;          // one additional binding with get = post_path
};

// Within a service the rows follow the declaration order; moving one makes the name check fail for
// the rows that shifted. The GET flag has to be set row by row and cannot be inferred from the
// method name: GetAssetIssueByAccount has it under WalletSolidity but not under Wallet. Network
// has no rows, and the test expects it to exist without methods.
const MethodRow kMethods[] = {
    {"Wallet", "GetAccount", "Account", "Account", "/wallet/getaccount", true},
    {"Wallet", "CreateTransaction", "TransferContract", "Transaction", "/wallet/createtransaction", false},
    {"Wallet", "BroadcastTransaction", "Transaction", "Return", "/wallet/broadcasttransaction", false},
    {"Wallet", "ListAccounts", "EmptyMessage", "AccountList", "/wallet/listaccounts", true},
    {"Wallet", "UpdateAccount", "AccountUpdateContract", "Transaction", "/wallet/updateaccount", false},
    {"Wallet", "VoteWitnessAccount", "VoteWitnessContract", "Transaction", "/wallet/votewitnessaccount", false},
    {"Wallet", "CreateAssetIssue", "AssetIssueContract", "Transaction", "/wallet/createassetissue", false},
    {"Wallet", "ListWitnesses", "EmptyMessage", "WitnessList", "/wallet/listwitnesses", true},
    {"Wallet", "UpdateWitness", "WitnessUpdateContract", "Transaction", "/wallet/updatewitness", false},
    {"Wallet", "CreateWitness", "WitnessCreateContract", "Transaction", "/wallet/createwitness", false},
    {"Wallet", "TransferAsset", "TransferAssetContract", "Transaction", "/wallet/transferasset", false},
    {"Wallet", "ParticipateAssetIssue", "ParticipateAssetIssueContract", "Transaction", "/wallet/participateassetissue", false},
    {"Wallet", "FreezeBalance", "FreezeBalanceContract", "Transaction", "/wallet/freezebalance", false},
    {"Wallet", "UnfreezeBalance", "UnfreezeBalanceContract", "Transaction", "/wallet/unfreezebalance", false},
    {"Wallet", "WithdrawBalance", "WithdrawBalanceContract", "Transaction", "/wallet/withdrawbalance", false},
    {"Wallet", "ListNodes", "EmptyMessage", "NodeList", "/wallet/listnodes", true},
    {"Wallet", "GetAssetIssueList", "EmptyMessage", "AssetIssueList", "/wallet/getassetissuelist", true},
    {"Wallet", "GetAssetIssueByAccount", "Account", "AssetIssueList", "/wallet/getassetissuebyaccount", false},
    {"Wallet", "GetAssetIssueByName", "BytesMessage", "AssetIssueContract", "/wallet/getassetissuebyname", true},
    {"Wallet", "GetNowBlock", "EmptyMessage", "Block", "/wallet/getnowblock", true},
    {"Wallet", "GetBlockByNum", "NumberMessage", "Block", "/wallet/getblockbynum", true},
    {"Wallet", "TotalTransaction", "EmptyMessage", "NumberMessage", "/wallet/totaltransaction", true},
    {"Wallet", "GetBlockById", "BytesMessage", "Block", "/wallet/getblockbyid", true},
    {"Wallet", "GetBlockByLimitNext", "BlockLimit", "BlockList", "/wallet/getblockbylimitnext", true},
    {"Wallet", "GetBlockByLatestNum", "NumberMessage", "BlockList", "/wallet/getblockbylatestnum", true},
    {"Wallet", "GetTransactionById", "BytesMessage", "Transaction", "/wallet/gettransactionbyid", true},
    {"WalletSolidity", "GetAccount", "Account", "Account", "/walletsolidity/getaccount", true},
    {"WalletSolidity", "ListAccounts", "EmptyMessage", "AccountList", "/walletsolidity/listaccounts", true},
    {"WalletSolidity", "ListWitnesses", "EmptyMessage", "WitnessList", "/walletsolidity/listwitnesses", true},
    {"WalletSolidity", "GetAssetIssueList", "EmptyMessage", "AssetIssueList", "/walletsolidity/getassetissuelist", true},
    {"WalletSolidity", "GetAssetIssueListByTimestamp", "NumberMessage", "AssetIssueList", "/walletsolidity/getassetissuelistbytimestamp", true},
    {"WalletSolidity", "GetAssetIssueByAccount", "Account", "AssetIssueList", "/walletsolidity/getassetissuebyaccount", true},
    {"WalletSolidity", "GetAssetIssueByName", "BytesMessage", "AssetIssueContract", "/walletsolidity/getassetissuebyname", true},
    {"WalletSolidity", "GetNowBlock", "EmptyMessage", "Block", "/walletsolidity/getnowblock", true},
    {"WalletSolidity", "GetBlockByNum", "NumberMessage", "Block", "/walletsolidity/getblockbynum", true},
    {"WalletSolidity", "TotalTransaction", "EmptyMessage", "NumberMessage", "/walletsolidity/totaltransaction", true},
    {"WalletSolidity", "GetTransactionById", "BytesMessage", "Transaction", "/walletsolidity/gettransactionbyid", true},
    {"WalletSolidity", "GetTransactionsByTimestamp", "TimeMessage", "TransactionList", "/walletsolidity/gettransactionsbytimestamp", true},
    {"WalletSolidity", "GetTransactionsFromThis", "Account", "TransactionList", "/walletsolidity/gettransactionsfromthis", true},
    {"WalletSolidity", "GetTransactionsToThis", "Account", "TransactionList", "/walletsolidity/gettransactionstothis", true},
    {"Database", "getBlockReference", "EmptyMessage", "BlockReference", "", false},
    {"Database", "GetDynamicProperties", "EmptyMessage", "DynamicProperties", "", false},
    {"Database", "GetNowBlock", "EmptyMessage", "Block", "", false},
    {"Database", "GetBlockByNum", "NumberMessage", "Block", "", false},
};

// The descriptors come from the generated code linked into this program, not from .proto files
// read at run time, so the tests judge what was really compiled. The pool belongs to the protobuf
// library and lives as long as the process, so callers keep plain pointers and free nothing.
const pb::DescriptorPool* Pool() {
  // Naming one type per file links its generated code in.
  protocol::Account::default_instance();
  // The results of these calls are dropped on purpose; the reference itself is what counts.
  // Without it a linker may leave out an object file from a static library, and lookups in that
  // file would return null.
  protocol::AccountCreateContract::default_instance();
  protocol::Endpoint::default_instance();
  protocol::InventoryItems::default_instance();
  protocol::Return::default_instance();
  return pb::DescriptorPool::generated_pool();
}

// Turns a table path into the full name the pool expects: "Account.Frozen" becomes
// "protocol.Account.Frozen", while "google.protobuf.Any" passes unchanged. Calling rfind with
// position 0 can match only at the start, so it serves as a prefix test.
std::string Qualified(const std::string& path) {
  return path.rfind("google.", 0) == 0 ? path : "protocol." + path;
}

// The reverse of Qualified for field types: it spells a descriptor's type the way the table does.
std::string TypeOf(const pb::FieldDescriptor* f) {
  // Maps must be handled first. A map field also has a message type, its generated entry, so
  // Account.asset would otherwise come out as "Account.AssetEntry" and not as "map<string,int64>".
  // The key and value are fields themselves, so the same function names them.
  if (f->is_map()) {
    return std::string("map<") + TypeOf(f->message_type()->map_key()) + "," +
           TypeOf(f->message_type()->map_value()) + ">";
  }
  std::string full;
  // A field has a message type, an enumeration type or neither, and the accessor that does not
  // apply returns null. With neither, the type is scalar and its keyword, such as "bytes", is
  // already the table's spelling.
  if (f->message_type() != nullptr) full = f->message_type()->full_name();
  else if (f->enum_type() != nullptr) full = f->enum_type()->full_name();
  else return f->type_name();
  // "protocol." has nine characters, so "protocol.Transaction.raw" becomes "Transaction.raw".
  // Names from other packages stay complete.
  return full.rfind("protocol.", 0) == 0 ? full.substr(9) : full;
}

// Adds the message itself and then everything nested in it, to any depth. The generated map entry
// types count as nested types, which is why they show up in the total and in the table.
void CollectMessages(const pb::Descriptor* d, std::set<std::string>* out) {
  out->insert(d->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) CollectMessages(d->nested_type(i), out);
}

// Covers enumerations declared inside messages, at any depth: ContractType is reached through
// Transaction and then Contract. Those declared at the top of a file are not seen here, so the
// caller has to add them.
void CollectEnums(const pb::Descriptor* d, std::set<std::string>* out) {
  for (int i = 0; i < d->enum_type_count(); ++i) out->insert(d->enum_type(i)->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) CollectEnums(d->nested_type(i), out);
}

// The names under which the files are registered in the pool, which are also the paths used to
// import them. A different root directory when generating the code would change these names and
// make the lookups return null.
const char* const kSchemaFiles[] = {"core/Kova.proto", "core/Contract.proto", "core/Discover.proto",
                                    "core/KovaInventoryItems.proto", "api/api.proto"};

// Works in both directions. The first loop proves that each row exists in the schema, and the
// second part proves that the schema holds nothing the table lacks; either one alone would miss
// additions or removals.
TEST(SchemaTest, EveryFieldMatchesTheTable) {
  // Keyed by the full name from the descriptor, so that the names collected from the files can be
  // looked up directly later.
  std::map<std::string, int> fields_per_message;
  for (const FieldRow& row : kFields) {
    // Names the row in each failure below, for example "Account #6", since the checks share the
    // same source lines for the whole table.
    SCOPED_TRACE(std::string(row.message) + " #" + std::to_string(row.number));
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(Qualified(row.message));
    // Stops the test, because the pointer is used right after. A wrong message path in the table
    // ends up here.
    ASSERT_NE(d, nullptr);
    ++fields_per_message[d->full_name()];
    const pb::FieldDescriptor* f = d->FindFieldByNumber(row.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), row.name);
    EXPECT_EQ(f->json_name(), row.json_name);
    // json_name() returns a name whether it was derived or written out, so the comparison above
    // cannot tell the two apart. This check can: an explicit option fails even if it spells the
    // default name.
    EXPECT_FALSE(f->has_json_name()) << "no json_name option is wanted";
    EXPECT_EQ(TypeOf(f), std::string(row.type));
    EXPECT_EQ(f->is_map(), row.cardinality == 'M');
    EXPECT_EQ(f->is_repeated(), row.cardinality != 'S');
    // Message fields may have presence, scalars and enumerations may not. Marking an int64 as
    // optional in the .proto file would leave its number, name and type as they are and be noticed
    // here.
    EXPECT_FALSE(f->has_presence() && f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE)
        << "proto3 scalars have no presence";
  }
  // No field beyond the table, and no message without its rows.
  std::set<std::string> messages;
  for (const char* name : kSchemaFiles) {
    const pb::FileDescriptor* file = Pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    // Starts from the top-level messages, and the recursion adds the nested ones. Collecting into
    // a set of full names keeps BlockId in ChainInventory apart from BlockId in BlockInventory.
    for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &messages);
  }
  // The fixed totals guard against a message being removed from the schema and the table together,
  // which the comparisons between the two would accept.
  EXPECT_EQ(messages.size(), 66u);  // 65 with fields, plus EmptyMessage
  EXPECT_EQ(fields_per_message.size(), 65u);
  for (const std::string& m : messages) {
    const pb::Descriptor* d = Pool()->FindMessageTypeByName(m);
    auto rows = fields_per_message.find(m);
    // A message without rows must have no fields, which holds for EmptyMessage. For the others the
    // count closes the gap left by the first loop: Account has 15 rows, so a sixteenth field fails
    // here although each row was found.
    EXPECT_EQ(d->field_count(), rows == fields_per_message.end() ? 0 : rows->second) << m;
    // Also rejects optional scalars a second time, since protobuf represents such a field by a
    // oneof of its own.
    EXPECT_EQ(d->oneof_decl_count(), 0) << m;
  }
}

TEST(SchemaTest, EveryEnumeratorMatchesTheTable) {
  std::map<std::string, int> values_per_enum;
  for (const EnumRow& row : kEnumerators) {
    SCOPED_TRACE(std::string(row.enumeration) + " " + row.name);
    // Top-level and nested enumerations are found the same way, as the pool takes full names:
    // "protocol.AccountType" or "protocol.Transaction.Result.code".
    const pb::EnumDescriptor* e = Pool()->FindEnumTypeByName(Qualified(row.enumeration));
    ASSERT_NE(e, nullptr);
    // Has to come before the index check, which subtracts one again: the first row of an
    // enumeration counts to 1 and expects index 0.
    ++values_per_enum[e->full_name()];
    const pb::EnumValueDescriptor* v = e->FindValueByNumber(row.number);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->name(), row.name);
    // Catches enumerators that were reordered in the .proto file while keeping their numbers,
    // which the lookup by number cannot notice.
    EXPECT_EQ(v->index(), values_per_enum[e->full_name()] - 1) << "declaration order";
  }
  std::set<std::string> enums;
  for (const char* name : kSchemaFiles) {
    const pb::FileDescriptor* file = Pool()->FindFileByName(name);
    for (int i = 0; i < file->enum_type_count(); ++i) enums.insert(file->enum_type(i)->full_name());
    // The line before takes the enumerations at file level, this one those inside messages; both
    // are needed, as ReasonCode is of the first kind and Return.response_code of the second.
    for (int i = 0; i < file->message_type_count(); ++i) CollectEnums(file->message_type(i), &enums);
  }
  // Must come before the loop, because operator[] on the map inserts an entry for an unknown name
  // and would change the size being compared.
  ASSERT_EQ(enums.size(), values_per_enum.size());
  for (const std::string& e : enums) {
    // An enumeration that has no rows reads as 0 here and fails against its real count. One with
    // an additional value fails too, for instance ReasonCode if it had one more than its rows.
    EXPECT_EQ(Pool()->FindEnumTypeByName(e)->value_count(), values_per_enum[e]) << e;
  }
}

TEST(SchemaTest, EveryMethodAndBindingMatchesTheTable) {
  std::map<std::string, int> methods_per_service;
  for (const MethodRow& row : kMethods) {
    SCOPED_TRACE(std::string(row.service) + "." + row.method);
    const pb::ServiceDescriptor* s = Pool()->FindServiceByName(Qualified(row.service));
    ASSERT_NE(s, nullptr);
    // Takes the position first and raises the count afterwards, so the first row of a service gets
    // index 0. Done before the branch for methods without a binding, so those are counted as well.
    const int index = methods_per_service[row.service]++;
    // Guards the access below, which requires an index within the service. A table with more rows
    // than the service has methods stops here.
    ASSERT_LT(index, s->method_count());
    const pb::MethodDescriptor* m = s->method(index);  // declaration order
    EXPECT_EQ(m->name(), row.method);
    EXPECT_EQ(m->input_type()->full_name(), Qualified(row.request));
    EXPECT_EQ(m->output_type()->full_name(), Qualified(row.reply));
    // Each method is a plain call with one request and one reply; streaming on either side fails.
    EXPECT_FALSE(m->client_streaming() || m->server_streaming());

    const pb::MethodOptions& options = m->options();
    if (row.post_path[0] == '\0') {
      // An empty path demands that the option is absent altogether, not merely that its path is
      // empty. Nothing else remains to be compared, so the row ends here.
      EXPECT_FALSE(options.HasExtension(google::api::http));
      continue;
    }
    ASSERT_TRUE(options.HasExtension(google::api::http));
    const google::api::HttpRule& rule = options.GetExtension(google::api::http);
    // The verb is a choice within the rule, and post() on a rule with another verb would just
    // return an empty string. Checking the case first makes a wrong verb show up as such.
    EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPost);
    EXPECT_EQ(rule.post(), row.post_path);
    // "*" means that the whole request message is read from the HTTP body, so no field is taken
    // from the query string for the POST form.
    EXPECT_EQ(rule.body(), "*");
    // Has to be an ASSERT, as the element is read by index below. It also rejects a second path,
    // or a GET form on a row that does not list one.
    ASSERT_EQ(rule.additional_bindings_size(), row.also_get ? 1 : 0);
    if (row.also_get) {
      // The GET form shares the path with the POST form. It has no body, so the request fields
      // travel as query parameters, and it may not carry further bindings of its own.
      const google::api::HttpRule& get = rule.additional_bindings(0);
      EXPECT_EQ(get.pattern_case(), google::api::HttpRule::kGet);
      EXPECT_EQ(get.get(), row.post_path);
      EXPECT_EQ(get.body(), "");
      EXPECT_EQ(get.additional_bindings_size(), 0);
    }
  }
  // Finds methods that have no row. For Network, operator[] creates a count of 0, so the service
  // must exist and be empty; the first method added to it fails until the table gets a row.
  for (const char* service : {"Wallet", "WalletSolidity", "Database", "Network"}) {
    const pb::ServiceDescriptor* s = Pool()->FindServiceByName(Qualified(service));
    ASSERT_NE(s, nullptr) << service;
    EXPECT_EQ(s->method_count(), methods_per_service[service]) << service;
  }
  // As with the message totals, a method deleted from both the schema and the table would
  // otherwise pass unnoticed.
  EXPECT_EQ(methods_per_service["Wallet"], 26);
  EXPECT_EQ(methods_per_service["WalletSolidity"], 14);
  // Matches the four names in the loop above, so a fifth service in this file cannot slip in
  // without a check.
  EXPECT_EQ(Pool()->FindFileByName("api/api.proto")->service_count(), 4);
}

TEST(SchemaTest, FilesHaveTheirNamesImportsAndPackage) {
  const struct {
    const char* file;
    // Direct imports in the order written in the file. The vectors are compared element by
    // element, so swapping two imports fails as well as adding or dropping one.
    std::vector<std::string> imports;
  } kFiles[] = {
      {"core/Kova.proto", {"google/protobuf/any.proto", "core/Discover.proto"}},
      {"core/Contract.proto", {"core/Kova.proto"}},
      {"core/Discover.proto", {}},
      {"core/KovaInventoryItems.proto", {}},
      {"api/api.proto", {"core/Kova.proto", "core/Contract.proto", "google/api/annotations.proto"}},
  };
  for (const auto& row : kFiles) {
    SCOPED_TRACE(row.file);
    const pb::FileDescriptor* file = Pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "protocol");
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // The descriptor lists direct dependencies only: core/Discover.proto reaches
    // core/Contract.proto through core/Kova.proto and must not appear in its list.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
  }
  // The index paths the registry reports rest on declaration order.
  EXPECT_EQ(protocol::Transaction::descriptor()->index(), 10);
  // An index counts from zero within the direct parent, so this one is the place among the types
  // nested in Transaction, whereas the line above counts top-level messages of the file. Putting a
  // new message in front of either shifts it, though names and field numbers stay the same.
  EXPECT_EQ(protocol::Transaction_raw::descriptor()->index(), 2);
  // Looked up by name because the entry type is created by protobuf for the asset map. It takes a
  // place among Account's nested types, so index 1 depends on where the map field and Frozen are
  // declared.
  const pb::Descriptor* asset_entry = Pool()->FindMessageTypeByName("protocol.Account.AssetEntry");
  ASSERT_NE(asset_entry, nullptr);
  EXPECT_EQ(asset_entry->index(), 1);
  // Tells the generated entry apart from an ordinary nested message that happens to have the same
  // name and the same two fields.
  EXPECT_TRUE(asset_entry->options().map_entry());
  // Enumerations are numbered separately from messages, so these two are simply the first and
  // second at the top level of their file, however many messages stand before them.
  EXPECT_EQ(protocol::AccountType_descriptor()->index(), 0);
  EXPECT_EQ(protocol::ReasonCode_descriptor()->index(), 1);
}

}  // namespace
