/*
 * Keeps a whole chain in memory: its blocks, their ids, and the ledger state behind them. A
 * contract is checked against the pending state, and Broadcast then applies it there at once, so
 * the next transaction sees its effect. ProduceBlock seals what has gathered into a block, pays
 * the producer and stores a copy of the pending state as that block's snapshot. Queries pick
 * either the newest block or one that lags behind it, and read the matching snapshot. Public
 * methods that touch the chain's data take one mutex that is not recursive, so the helpers whose
 * names end in Locked expect the caller to hold it already.
 */
#include "devnode/chain.h"

#include <algorithm>
#include <utility>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include "devnode/genesis.h"
#include "devnode/sha256.h"

namespace kova::devnode {
namespace {

using protocol::Account;
using protocol::Transaction;
using ContractType = protocol::Transaction::Contract::ContractType;

// Milliseconds in a day, 86,400,000. It is 64-bit because a year of them, 31,536,000,000, does not
// fit in 32 bits.
constexpr int64_t kDayMs = 24 * 3600 * 1000;
constexpr int64_t kMaxFrozenDays = 365;
constexpr size_t kMaxUrlBytes = 256;
// Limits both the account name and the description of an issued asset.
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxAssetNameBytes = 32;
constexpr int kMaxVotes = 30;

// Used by the queries for things that are absent. The contract handlers use the next one for a
// well-formed request that the ledger state cannot honour, and InvalidArgumentError for a request
// that is wrong in itself.
Status NotFoundError(std::string m) { return Status(Code::kNotFound, std::move(m)); }
Status RefusedError(std::string m) { return Status(Code::kFailedPrecondition, std::move(m)); }

// The size is tested first, so an empty string never reaches a[0].
bool IsAddress(const std::string& a) { return a.size() == 21 && a[0] == 0x41; }

// `field` goes into the message, so a caller with several addresses can tell which one was
// rejected.
Status CheckAddress(const std::string& a, const char* field) {
  if (IsAddress(a)) return Status();
  return InvalidArgumentError(std::string(field) + " must be a 21-byte address starting with 0x41");
}

// Printable ASCII only: asset names become map keys and URLs become a string
// field, both of which must be valid UTF-8 on the wire.
bool IsPrintable(const std::string& s, size_t max_bytes) {
  if (s.empty() || s.size() > max_bytes) return false;
  // Bytes of 0x80 and above fail whether char is signed or not: signed, they are negative and
  // below 0x20; unsigned, they are above 0x7e.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// Returns a pointer into `s`, not a copy, so handlers change the ledger through it. Null means no
// such account, and nothing is created, which makes it fit for the checking half of a handler.
Account* FindAccount(LedgerState& s, const std::string& address) {
  auto it = s.accounts.find(address);
  return it == s.accounts.end() ? nullptr : &it->second;
}

// The account at `address`, created empty if it is new.
Account& TouchAccount(LedgerState& s, const std::string& address, int64_t now) {
  // try_emplace leaves an existing account as it is, so the address and creation time are written
  // once, when the entry is new.
  auto [it, created] = s.accounts.try_emplace(address);
  if (created) {
    it->second.set_address(address);
    it->second.set_create_time(now);
  }
  return it->second;
}

// Scans the list in order. Names are unique because AssetIssue refuses one that is already there,
// so the first match is the only one. The pointer refers into `s`.
const protocol::AssetIssueContract* FindAsset(const LedgerState& s, const std::string& name) {
  for (const auto& a : s.assets) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

// An account without an entry holds 0 units. Lookup goes through find, so asking does not add an
// entry to the map.
int64_t AssetUnits(const Account& a, const std::string& name) {
  auto it = a.asset().find(name);
  return it == a.asset().end() ? 0 : it->second;
}

// Adds `delta`, which may be negative, and drops the entry when it reaches zero: 5 units with a
// delta of -5 leave no entry rather than one of 0. The caller must have checked that the holding
// covers a negative delta, since nothing here stops it going below zero.
void AddAssetUnits(Account& a, const std::string& name, int64_t delta) {
  // operator[] creates a missing entry with 0 units, so a first receipt and a later one take the
  // same path.
  int64_t& units = (*a.mutable_asset())[name];
  units += delta;
  if (units == 0) a.mutable_asset()->erase(name);
}

// One vote for each whole coin frozen. The balances are summed before the division, so two entries
// of one and a half coins give 3 votes, not 2. An entry counts until it is unfrozen, even after
// its expiry time.
int64_t VotingPower(const Account& a) {
  int64_t frozen = 0;
  for (const auto& f : a.frozen()) frozen += f.frozen_balance();
  return frozen / kUnitsPerCoin;
}

// Takes the account's votes back from the witnesses they went to.
void WithdrawVotes(LedgerState& s, Account& a) {
  for (const auto& v : a.votes()) {
    auto it = s.witnesses.find(v.vote_address());
    // Subtracts exactly what VoteWitness added for this entry, so the witness's total stays the
    // sum of the votes that accounts hold for it.
    if (it != s.witnesses.end()) it->second.set_votecount(it->second.votecount() - v.vote_count());
  }
  a.clear_votes();
}

// Each contract kind: check everything first, then, if `apply`, change the
// state. Nothing may fail once the state has started to change.

Status Transfer(LedgerState& s, const protocol::TransferContract& c, int64_t now, bool apply) {
  // `st` keeps the first failure: the second address is checked only if the first one passed.
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (st.ok()) st = CheckAddress(c.to_address(), "to_address");
  if (!st.ok()) return st;
  if (c.amount() <= 0) return InvalidArgumentError("amount must be positive");
  if (c.owner_address() == c.to_address()) return InvalidArgumentError("cannot transfer to the owner itself");
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  // Together with the positive amount required above, this keeps the owner's balance from going
  // below zero.
  if (owner->balance() < c.amount()) return RefusedError("balance is not sufficient");
  // A dry run ends here, after the last check and before the first write. The other handlers have
  // the same dividing line, and a new check belongs above it.
  if (!apply) return Status();
  owner->set_balance(owner->balance() - c.amount());
  owner->set_latest_opration_time(now);
  // The recipient need not exist: a first transfer to an address creates its account, with the
  // current time as its creation time.
  Account& to = TouchAccount(s, c.to_address(), now);
  to.set_balance(to.balance() + c.amount());
  return Status();
}

// Follows the same steps as Transfer, but moves units in the accounts' asset maps instead of the
// balance. The asset must be known to the ledger, and a sender who gives away the last unit loses
// the map entry.
Status TransferAsset(LedgerState& s, const protocol::TransferAssetContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (st.ok()) st = CheckAddress(c.to_address(), "to_address");
  if (!st.ok()) return st;
  if (c.asset_name().empty()) return InvalidArgumentError("asset_name must not be empty");
  if (c.amount() <= 0) return InvalidArgumentError("amount must be positive");
  if (c.owner_address() == c.to_address()) return InvalidArgumentError("cannot transfer to the owner itself");
  if (FindAsset(s, c.asset_name()) == nullptr) return RefusedError("asset does not exist");
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  if (AssetUnits(*owner, c.asset_name()) < c.amount()) return RefusedError("asset balance is not sufficient");
  if (!apply) return Status();
  AddAssetUnits(*owner, c.asset_name(), -c.amount());
  owner->set_latest_opration_time(now);
  AddAssetUnits(TouchAccount(s, c.to_address(), now), c.asset_name(), c.amount());
  return Status();
}

// Replaces all of the account's earlier votes with the new list; votes do not add up across calls.
// The request is weighed against the whole voting power, not what is left of it, because the old
// votes are taken back first. A witness may appear twice in the list, and both counts then apply.
Status VoteWitness(LedgerState& s, const protocol::VoteWitnessContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  if (c.votes_size() < 1 || c.votes_size() > kMaxVotes) {
    return InvalidArgumentError("votes must name from 1 to " + std::to_string(kMaxVotes) + " witnesses");
  }
  int64_t total = 0;
  for (const auto& v : c.votes()) {
    st = CheckAddress(v.vote_address(), "vote_address");
    if (!st.ok()) return st;
    if (v.vote_count() <= 0) return InvalidArgumentError("vote_count must be positive");
    // Tests the room left before adding, because signed overflow is undefined. With total at
    // INT64_MAX - 5, a count of 5 still fits and 6 is refused.
    if (v.vote_count() > INT64_MAX - total) return InvalidArgumentError("vote counts overflow");
    total += v.vote_count();
  }
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  for (const auto& v : c.votes()) {
    // Checking each witness here also means that operator[] below finds an existing entry and does
    // not create an empty one.
    if (s.witnesses.count(v.vote_address()) == 0) return RefusedError("vote_address is not a witness");
  }
  if (total > VotingPower(*owner)) {
    return RefusedError("voting power is not sufficient: " + std::to_string(total) + " votes, " +
                        std::to_string(VotingPower(*owner)) + " available from the frozen balance");
  }
  if (!apply) return Status();
  // Must come before the loop: it clears the account's vote list, which the loop then fills again,
  // and lowers the old witnesses' totals.
  WithdrawVotes(s, *owner);
  for (const auto& v : c.votes()) {
    protocol::Vote* vote = owner->add_votes();
    vote->set_vote_address(v.vote_address());
    vote->set_vote_count(v.vote_count());
    protocol::Witness& w = s.witnesses[v.vote_address()];
    w.set_votecount(w.votecount() + v.vote_count());
  }
  owner->set_latest_opration_time(now);
  return Status();
}

// Turns an existing account into a witness for a fixed cost. The cost is taken from the balance
// and credited to no one. The new witness starts without votes but is in the schedule from the
// block after the one that seals this transaction.
Status WitnessCreate(LedgerState& s, const protocol::WitnessCreateContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  if (!IsPrintable(c.url(), kMaxUrlBytes)) {
    return InvalidArgumentError("url must be 1 to 256 printable ASCII characters");
  }
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  // Without this check a second call would charge the cost again and overwrite the URL, which is
  // WitnessUpdate's task.
  if (s.witnesses.count(c.owner_address()) != 0) return RefusedError("account is already a witness");
  if (owner->balance() < kWitnessCreateCost) {
    return RefusedError("balance is not sufficient for the witness creation cost of " +
                        std::to_string(kWitnessCreateCost));
  }
  if (!apply) return Status();
  owner->set_balance(owner->balance() - kWitnessCreateCost);
  owner->set_is_witness(true);
  owner->set_latest_opration_time(now);
  protocol::Witness& w = s.witnesses[c.owner_address()];
  w.set_address(c.owner_address());
  w.set_url(c.url());
  w.set_isjobs(true);
  return Status();
}

// Changes only the URL of an existing witness and costs nothing. Votes and production counters are
// kept.
Status WitnessUpdate(LedgerState& s, const protocol::WitnessUpdateContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  if (!IsPrintable(c.update_url(), kMaxUrlBytes)) {
    return InvalidArgumentError("update_url must be 1 to 256 printable ASCII characters");
  }
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  auto w = s.witnesses.find(c.owner_address());
  if (w == s.witnesses.end()) return RefusedError("account is not a witness");
  if (!apply) return Status();
  w->second.set_url(c.update_url());
  owner->set_latest_opration_time(now);
  return Status();
}

// Registers a new asset and gives its entire supply to the issuer, who can then sell it through
// ParticipateAssetIssue. Each name may be used once, and each account may issue once.
Status AssetIssue(LedgerState& s, const protocol::AssetIssueContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  if (!IsPrintable(c.name(), kMaxAssetNameBytes)) {
    return InvalidArgumentError("name must be 1 to 32 printable ASCII characters");
  }
  if (c.total_supply() <= 0) return InvalidArgumentError("total_supply must be positive");
  // num and qel_num form the sale price, and qel_num is later a divisor, so it must not be zero.
  if (c.qel_num() <= 0 || c.num() <= 0) return InvalidArgumentError("qel_num and num must be positive");
  if (c.start_time() >= c.end_time()) return InvalidArgumentError("start_time must be before end_time");
  if (c.end_time() <= now) return InvalidArgumentError("end_time must be in the future");
  if (c.description().size() > kMaxNameBytes || c.url().size() > kMaxUrlBytes) {
    return InvalidArgumentError("description or url is too long");
  }
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  if (FindAsset(s, c.name()) != nullptr) return RefusedError("an asset with this name exists already");
  for (const auto& a : s.assets) {
    if (a.owner_address() == c.owner_address()) return RefusedError("account has issued an asset already");
  }
  if (owner->balance() < kAssetIssueCost) {
    return RefusedError("balance is not sufficient for the asset issue cost of " + std::to_string(kAssetIssueCost));
  }
  if (!apply) return Status();
  owner->set_balance(owner->balance() - kAssetIssueCost);
  owner->set_type(protocol::AssetIssue);
  owner->set_latest_opration_time(now);
  AddAssetUnits(*owner, c.name(), c.total_supply());
  // The contract itself becomes the asset's record. Later sales read their price, sale period and
  // issuer from this copy.
  s.assets.push_back(c);
  return Status();
}

// Buys units from the issuer at the fixed rate of num units for qel_num of balance. The buyer is
// owner_address and the issuer is to_address. Both sides are checked before the four balances
// change.
Status ParticipateAssetIssue(LedgerState& s, const protocol::ParticipateAssetIssueContract& c, int64_t now,
                             bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (st.ok()) st = CheckAddress(c.to_address(), "to_address");
  if (!st.ok()) return st;
  if (c.asset_name().empty()) return InvalidArgumentError("asset_name must not be empty");
  if (c.amount() <= 0) return InvalidArgumentError("amount must be positive");
  if (c.owner_address() == c.to_address()) return InvalidArgumentError("cannot buy from the owner itself");
  const protocol::AssetIssueContract* asset = FindAsset(s, c.asset_name());
  if (asset == nullptr) return RefusedError("asset does not exist");
  if (asset->owner_address() != c.to_address()) return RefusedError("to_address is not the issuer of the asset");
  // The sale period includes its start and excludes its end: from 100 to 200, a purchase at 100
  // passes and one at 200 does not.
  if (now < asset->start_time() || now >= asset->end_time()) return RefusedError("asset is not on sale now");
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  if (owner->balance() < c.amount()) return RefusedError("balance is not sufficient");
  // The product is taken in 128 bits because it can exceed 64, and it is formed before the
  // division so that rounding happens once, downwards. With num 3 and qel_num 4, an amount of 10
  // buys 30 / 4 = 7 units, and an amount of 1 buys 0 and is refused below.
  __int128 units = static_cast<__int128>(c.amount()) * asset->num() / asset->qel_num();
  if (units <= 0) return RefusedError("amount buys no asset units");
  Account* issuer = FindAccount(s, c.to_address());
  // Also what makes the later casts to int64_t sound: units that do not exceed a 64-bit holding
  // fit in 64 bits.
  if (issuer == nullptr || AssetUnits(*issuer, c.asset_name()) < units) {
    return RefusedError("issuer does not hold enough of the asset");
  }
  if (!apply) return Status();
  owner->set_balance(owner->balance() - c.amount());
  owner->set_latest_opration_time(now);
  issuer->set_balance(issuer->balance() + c.amount());
  AddAssetUnits(*issuer, c.asset_name(), -static_cast<int64_t>(units));
  AddAssetUnits(*owner, c.asset_name(), static_cast<int64_t>(units));
  return Status();
}

Status AccountUpdate(LedgerState& s, const protocol::AccountUpdateContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  if (c.account_name().empty() || c.account_name().size() > kMaxNameBytes) {
    return InvalidArgumentError("account_name must be 1 to 200 bytes");
  }
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  if (!apply) return Status();
  owner->set_account_name(c.account_name());
  owner->set_latest_opration_time(now);
  return Status();
}

// Moves part of the balance into a new frozen entry with its own expiry time. Entries are not
// merged, so each freeze expires on its own. Freezing gives voting power but casts no votes.
Status FreezeBalance(LedgerState& s, const protocol::FreezeBalanceContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  if (c.frozen_balance() < kUnitsPerCoin) {
    return InvalidArgumentError("frozen_balance must be at least " + std::to_string(kUnitsPerCoin));
  }
  // Days; 0 lets a developer unfreeze in the very next block.
  if (c.frozen_duration() < 0 || c.frozen_duration() > kMaxFrozenDays) {
    return InvalidArgumentError("frozen_duration must be from 0 to 365 days");
  }
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  if (owner->balance() < c.frozen_balance()) return RefusedError("balance is not sufficient");
  if (!apply) return Status();
  owner->set_balance(owner->balance() - c.frozen_balance());
  Account::Frozen* f = owner->add_frozen();
  f->set_frozen_balance(c.frozen_balance());
  // A duration of 3 days adds 259,200,000 ms. The range check above keeps this product small. With
  // 0 days the entry expires at `now` itself, which UnfreezeBalance accepts as expired.
  f->set_expire_time(now + c.frozen_duration() * kDayMs);
  owner->set_latest_opration_time(now);
  return Status();
}

// Returns all expired entries to the balance in one go and keeps the others. All votes are
// withdrawn even if the entries that remain would still carry some of them; the account has to
// vote again.
Status UnfreezeBalance(LedgerState& s, const protocol::UnfreezeBalanceContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  int64_t expired = 0;
  for (const auto& f : owner->frozen()) {
    if (f.expire_time() <= now) expired += f.frozen_balance();
  }
  // Frozen entries are made only with positive amounts, so a sum of zero means that none has
  // expired.
  if (expired == 0) return RefusedError("no frozen balance has expired");
  if (!apply) return Status();
  google::protobuf::RepeatedPtrField<Account::Frozen> kept;
  for (const auto& f : owner->frozen()) {
    // The exact opposite of the test that summed `expired`. The two must stay so, or an entry
    // would be both paid out and kept, or neither.
    if (f.expire_time() > now) *kept.Add() = f;
  }
  owner->mutable_frozen()->Swap(&kept);
  owner->set_balance(owner->balance() + expired);
  // The votes rested on the frozen balance; they go with it.
  WithdrawVotes(s, *owner);
  owner->set_latest_opration_time(now);
  return Status();
}

// Moves a witness's whole allowance, which ProduceBlock builds up block by block, into its
// spendable balance. Partial withdrawals are not possible.
Status WithdrawBalance(LedgerState& s, const protocol::WithdrawBalanceContract& c, int64_t now, bool apply) {
  Status st = CheckAddress(c.owner_address(), "owner_address");
  if (!st.ok()) return st;
  Account* owner = FindAccount(s, c.owner_address());
  if (owner == nullptr) return RefusedError("owner account does not exist");
  if (s.witnesses.count(c.owner_address()) == 0) return RefusedError("account is not a witness");
  if (owner->allowance() <= 0) return RefusedError("no allowance to withdraw");
  if (!apply) return Status();
  owner->set_balance(owner->balance() + owner->allowance());
  owner->set_allowance(0);
  owner->set_latest_withdraw_time(now);
  owner->set_latest_opration_time(now);
  return Status();
}

// Unpacks the parameter into the message type that the handler takes and calls the handler. M is
// deduced from the function pointer, so a handler with the usual signature needs only a new case
// in Execute.
template <typename M>
Status Run(Status (*kind)(LedgerState&, const M&, int64_t, bool), LedgerState& s, const google::protobuf::Any& p,
           int64_t now, bool apply) {
  M m;
  // Fails when the packed type is not M or its bytes do not parse. This catches a contract whose
  // declared type disagrees with its parameter.
  if (!p.UnpackTo(&m)) {
    return InvalidArgumentError("contract parameter is not a " + M::descriptor()->full_name());
  }
  return kind(s, m, now, apply);
}

// Checks one contract against `s` and, if `apply`, carries it out. On error
// `s` is unchanged.
Status Execute(LedgerState& s, const Transaction::Contract& c, int64_t now, bool apply) {
  if (!c.has_parameter()) return InvalidArgumentError("contract has no parameter");
  const auto& p = c.parameter();
  switch (c.type()) {
    case Transaction::Contract::TransferContract: return Run(Transfer, s, p, now, apply);
    case Transaction::Contract::TransferAssetContract: return Run(TransferAsset, s, p, now, apply);
    case Transaction::Contract::VoteWitnessContract: return Run(VoteWitness, s, p, now, apply);
    case Transaction::Contract::WitnessCreateContract: return Run(WitnessCreate, s, p, now, apply);
    case Transaction::Contract::WitnessUpdateContract: return Run(WitnessUpdate, s, p, now, apply);
    case Transaction::Contract::AssetIssueContract: return Run(AssetIssue, s, p, now, apply);
    case Transaction::Contract::ParticipateAssetIssueContract:
      return Run(ParticipateAssetIssue, s, p, now, apply);
    case Transaction::Contract::AccountUpdateContract: return Run(AccountUpdate, s, p, now, apply);
    case Transaction::Contract::FreezeBalanceContract: return Run(FreezeBalance, s, p, now, apply);
    case Transaction::Contract::UnfreezeBalanceContract: return Run(UnfreezeBalance, s, p, now, apply);
    case Transaction::Contract::WithdrawBalanceContract: return Run(WithdrawBalance, s, p, now, apply);
    default: {
      // A number outside the enum has no descriptor entry, so the message then shows the number
      // instead of a name.
      const auto* value = Transaction::Contract::ContractType_descriptor()->FindValueByNumber(c.type());
      std::string name = value != nullptr ? value->name() : std::to_string(c.type());
      return InvalidArgumentError("contract type " + name + " is not supported by the development node");
    }
  }
}

// The owner_address and to_address of a transaction's contract, empty where
// the contract has no such field. Found by reflection, since every contract
// message names them alike.
std::pair<std::string, std::string> Parties(const Transaction& tx) {
  if (tx.raw_data().contract_size() == 0) return {};
  const auto& any = tx.raw_data().contract(0).parameter();
  // Keeps what follows the last slash, so "host/protocol.TransferContract" gives
  // "protocol.TransferContract". Without a slash, rfind returns npos, npos + 1 wraps to 0, and the
  // whole string is kept.
  std::string name = any.type_url().substr(any.type_url().rfind('/') + 1);
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) return {};
  const google::protobuf::Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  if (prototype == nullptr) return {};
  std::unique_ptr<google::protobuf::Message> m(prototype->New());
  if (!m->ParseFromString(any.value())) return {};
  auto get = [&](const char* field) -> std::string {
    const auto* f = d->FindFieldByName(field);
    // Reflection aborts the process when GetString is used on a repeated field or one of another
    // type, so the field's shape is checked first.
    if (f == nullptr || f->is_repeated() || f->type() != google::protobuf::FieldDescriptor::TYPE_BYTES) return "";
    return m->GetReflection()->GetString(*m, f);
  };
  return {get("owner_address"), get("to_address")};
}


// Builds the negative answer of Broadcast. Refusals are returned in the protocol's own message,
// not as a Status.
protocol::Return Refuse(protocol::Return::response_code code, std::string message) {
  protocol::Return r;
  r.set_result(false);
  r.set_code(code);
  r.set_message(std::move(message));
  return r;
}

// Builds the state after block 0 from the fixed genesis tables: accounts, their frozen balances
// and asset units, the first witnesses and one asset. The result depends on `genesis_ms` alone, so
// the same time gives the same ledger.
LedgerState GenesisState(int64_t genesis_ms) {
  LedgerState s;
  const std::string asset_name(kGenesisAssetName);
  int64_t supply = 0;
  for (const GenesisAccount& g : kGenesisAccounts) {
    Account& a = TouchAccount(s, GenesisAddress(g.fill), genesis_ms);
    a.set_account_name(std::string(g.name));
    a.set_balance(g.balance);
    if (g.frozen > 0) {
      Account::Frozen* f = a.add_frozen();
      f->set_frozen_balance(g.frozen);
      f->set_expire_time(genesis_ms + 3 * kDayMs);
    }
    if (g.asset_units > 0) (*a.mutable_asset())[asset_name] = g.asset_units;
    // The asset's total supply is the sum of what the genesis accounts hold, so the two cannot
    // disagree when the table changes. Unlike in AssetIssue, the units are spread over several
    // accounts from the start.
    supply += g.asset_units;
    if (g.fill == kGenesisAssetIssuer) a.set_type(protocol::AssetIssue);
    if (!g.witness_url.empty()) {
      a.set_is_witness(true);
      protocol::Witness& w = s.witnesses[a.address()];
      w.set_address(a.address());
      w.set_url(std::string(g.witness_url));
      w.set_isjobs(true);
    }
  }
  protocol::AssetIssueContract& asset = s.assets.emplace_back();
  asset.set_owner_address(GenesisAddress(kGenesisAssetIssuer));
  asset.set_name(asset_name);
  asset.set_total_supply(supply);
  asset.set_qel_num(kGenesisAssetQelNum);
  asset.set_num(kGenesisAssetNum);
  asset.set_start_time(genesis_ms);
  asset.set_end_time(genesis_ms + 365 * kDayMs);
  asset.set_description("The development node's genesis asset");
  asset.set_url("http://devcoin.devnode.local");
  return s;
}

}  // namespace

// Hashes raw_data only. The result entry that ProduceBlock writes into `ret` lies outside it, so a
// transaction keeps its id when it is sealed.
std::string Chain::TransactionId(const Transaction& tx) {
  return Sha256(tx.raw_data().SerializeAsString());
}

std::string Chain::BlockId(const protocol::BlockHeader& header) {
  std::string id = Sha256(header.raw_data().SerializeAsString());
  auto number = static_cast<uint64_t>(header.raw_data().number());
  // Overwrites the first 8 bytes of the hash with the block number, highest byte first. Number 258
  // (0x0102) gives six zero bytes, then 01 and 02. Bytes 6 and 7 are thus the number's low 16
  // bits, which transactions use to refer to a block.
  for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(number >> (8 * (7 - i)));
  return id;
}

// Creates block 0 and fills every per-block list with its entry, so that from then on index and
// block number agree in blocks_, block_ids_ and total_through_. The other methods rely on there
// being at least this one block.
Chain::Chain(int64_t genesis_ms, int solid_lag) : solid_lag_(solid_lag) {
  protocol::Block genesis;
  auto* raw = genesis.mutable_block_header()->mutable_raw_data();
  raw->set_timestamp(genesis_ms);
  raw->set_txtrieroot(Sha256(""));
  std::string id = BlockId(genesis.block_header());
  blocks_.push_back(std::move(genesis));
  block_ids_.push_back(id);
  block_by_id_[id] = 0;
  total_through_.push_back(0);
  states_.push_back(GenesisState(genesis_ms));
  // The pending state starts as a copy of the newest snapshot. Broadcast changes the copy and
  // leaves the snapshot as queries see it.
  pending_state_ = states_.back();
}

// The number of the block a view ends at. With a lag of 3, head 10 gives solid block 7. Head 2
// gives block 0, since a young chain never goes below its genesis block.
int64_t Chain::ViewNumberLocked(View view) const {
  int64_t head = static_cast<int64_t>(blocks_.size()) - 1;
  return view == View::kHead ? head : std::max<int64_t>(0, head - solid_lag_);
}

const LedgerState& Chain::StateLocked(View view) const {
  // states_ holds the states after blocks head - size + 1 .. head.
  int64_t head = static_cast<int64_t>(blocks_.size()) - 1;
  // With a lag of 3 and head 10, four states are kept and the oldest belongs to block 7, so the
  // solid view reads index 0 and the head view index 3. The index stays in range only as long as
  // ProduceBlock keeps solid_lag_ + 1 states.
  int64_t oldest = head - static_cast<int64_t>(states_.size()) + 1;
  return states_[ViewNumberLocked(view) - oldest];
}

int64_t Chain::HeadNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ViewNumberLocked(View::kHead);
}

int64_t Chain::SolidNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ViewNumberLocked(View::kSolid);
}

// Tells whether the transaction names a block of this chain. It carries only the low 16 bits of
// the block number and 8 bytes of the id, so the full number is first rebuilt from the head.
bool Chain::RefersToChainLocked(const Transaction::raw& raw) const {
  if (raw.ref_block_bytes().size() != 2 || raw.ref_block_hash().size() != 8) return false;
  int64_t low = (static_cast<unsigned char>(raw.ref_block_bytes()[0]) << 8) |
                static_cast<unsigned char>(raw.ref_block_bytes()[1]);
  // The newest block whose number ends in those two bytes.
  int64_t head = static_cast<int64_t>(blocks_.size()) - 1;
  // Joins the head's high bits to the low bits given. With head 0x12345, low 0x2340 gives 0x12340.
  // Low 0x2346 gives 0x12346, which is past the head, so the next line steps back to 0x2346. On a
  // short chain that step goes negative, and there is no such block.
  int64_t number = (head & ~int64_t{0xffff}) | low;
  if (number > head) number -= 0x10000;
  if (number < 0) return false;
  // Compares bytes 8 to 15 of the id, the first ones after the block number, which are the same
  // bytes that CreateTransaction copies.
  return block_ids_[number].compare(8, 8, raw.ref_block_hash()) == 0;
}

// Wraps a contract message in a new transaction that Broadcast will accept if it is sent in time.
// The contract is checked against the pending state but not applied, and `tx` is written only on
// success.
Status Chain::CreateTransaction(const google::protobuf::Message& contract, int64_t now_ms, Transaction* tx) {
  // The enum values are named like the contract messages, so the message's own name finds its type
  // number. The package test below rejects a message of the same name from elsewhere.
  const auto* type = Transaction::Contract::ContractType_descriptor()->FindValueByName(
      contract.GetDescriptor()->name());
  if (type == nullptr || contract.GetDescriptor()->file()->package() != "protocol") {
    return InvalidArgumentError(contract.GetDescriptor()->full_name() + " is not a contract");
  }
  Transaction out;
  Transaction::raw* raw = out.mutable_raw_data();
  Transaction::Contract* c = raw->add_contract();
  c->set_type(static_cast<ContractType>(type->number()));
  c->mutable_parameter()->PackFrom(contract);

  std::lock_guard<std::mutex> lock(mutex_);
  Status st = Execute(pending_state_, *c, now_ms, /*apply=*/false);
  if (!st.ok()) return st;
  int64_t head = static_cast<int64_t>(blocks_.size()) - 1;
  const std::string& head_id = block_ids_.back();
  // The head's id supplies both halves of the reference: bytes 6 and 7 are the low bits of its
  // number, bytes 8 to 15 the start of the remaining hash. RefersToChainLocked checks these two
  // fields.
  raw->set_ref_block_bytes(head_id.substr(6, 2));
  raw->set_ref_block_num(head);
  raw->set_ref_block_hash(head_id.substr(8, 8));
  raw->set_expiration(now_ms + kExpirationMs);
  raw->set_timestamp(now_ms);
  *tx = std::move(out);
  return Status();
}

// Admits a transaction to the next block. The tests run in a fixed order, and the first one that
// fails decides the answer's code. An accepted transaction changes pending_state_ at once, so a
// second one that spends the same balance is refused before any block is made.
protocol::Return Chain::Broadcast(const Transaction& tx, int64_t now_ms) {
  size_t size = tx.ByteSizeLong();
  if (size > kMaxTransactionBytes) {
    return Refuse(protocol::Return::TOO_BIG_TRANSACTION_ERROR,
                  "transaction is " + std::to_string(size) + " bytes, more than the limit of " +
                      std::to_string(kMaxTransactionBytes));
  }
  if (!tx.has_raw_data() || tx.raw_data().contract_size() != 1) {
    return Refuse(protocol::Return::CONTRACT_VALIDATE_ERROR, "a transaction must carry exactly one contract");
  }
  // Hashed before the lock is taken, since it depends on the argument alone.
  const std::string id = TransactionId(tx);
  const Transaction::raw& raw = tx.raw_data();

  std::lock_guard<std::mutex> lock(mutex_);
  // Looks at both sealed and waiting transactions. It comes before the expiry test, so sending an
  // old sealed transaction again is reported as a duplicate, not as expired.
  if (sealed_.count(id) != 0 || pending_ids_.count(id) != 0) {
    return Refuse(protocol::Return::DUP_TRANSACTION_ERROR, "dup transaction " + Hex(id));
  }
  // The expiry time itself is already too late: a transaction that expires at 1000 is refused when
  // now is 1000.
  if (raw.expiration() <= now_ms) {
    return Refuse(protocol::Return::TRANSACTION_EXPIRATION_ERROR,
                  "transaction expired at " + std::to_string(raw.expiration()) + ", now is " +
                      std::to_string(now_ms));
  }
  if (raw.expiration() > now_ms + kMaxExpirationAheadMs) {
    return Refuse(protocol::Return::TRANSACTION_EXPIRATION_ERROR,
                  "transaction expiration is more than 24 hours ahead");
  }
  if (!RefersToChainLocked(raw)) {
    return Refuse(protocol::Return::TAPOS_ERROR, "ref_block_bytes and ref_block_hash name no block of this chain");
  }
  const Transaction::Contract& contract = raw.contract(0);
  // Runs the contract twice, first as a check and then for real, so that a failed check and a
  // failed execution get different codes. The lock is held across both, so the state cannot change
  // between them.
  Status st = Execute(pending_state_, contract, now_ms, /*apply=*/false);
  if (!st.ok()) return Refuse(protocol::Return::CONTRACT_VALIDATE_ERROR, st.message());
  st = Execute(pending_state_, contract, now_ms, /*apply=*/true);
  if (!st.ok()) return Refuse(protocol::Return::CONTRACT_EXE_ERROR, st.message());
  pending_.push_back(tx);
  pending_ids_.insert(id);
  protocol::Return ok;
  ok.set_result(true);
  ok.set_code(protocol::Return::SUCCESS);
  return ok;
}

// Chooses who makes block `number`: witnesses sorted by votes, taken in turn. With 3 witnesses,
// block 7 goes to index 1. It reads the state after the previous block, so votes sealed in the new
// block count from the next one. The pointer refers into states_ and must not outlive a change
// there.
const protocol::Witness* Chain::ProducerLocked(int64_t number) const {
  std::vector<const protocol::Witness*> schedule;
  for (const auto& [address, w] : states_.back().witnesses) schedule.push_back(&w);
  if (schedule.empty()) return nullptr;
  // The stable sort leaves witnesses with equal votes in the order the container yields them, so
  // ties do not shuffle between calls.
  std::stable_sort(schedule.begin(), schedule.end(), [](const auto* a, const auto* b) {
    return a->votecount() > b->votecount();
  });
  return schedule[number % static_cast<int64_t>(schedule.size())];
}

// Seals all pending transactions, possibly none, into the next block and returns a copy of it. The
// contracts are not run again: Broadcast has already applied them to pending_state_, which becomes
// this block's snapshot once the producer is credited.
protocol::Block Chain::ProduceBlock(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t number = static_cast<int64_t>(blocks_.size());
  const protocol::Block& parent = blocks_.back();
  protocol::Block block;
  std::string ids;
  for (Transaction& tx : pending_) {
    // The id must be taken before the transaction is moved from, as its raw data is gone
    // afterwards.
    ids += TransactionId(tx);
    Transaction* sealed = block.add_transactions();
    *sealed = std::move(tx);
    sealed->clear_ret();
    sealed->add_ret()->set_ret(Transaction::Result::SUCESS);
  }
  auto* raw = block.mutable_block_header()->mutable_raw_data();
  // Block times strictly increase even if the clock stalls or runs backwards: with a parent at
  // 1000 and now at 990, the block gets 1001.
  raw->set_timestamp(std::max(now_ms, parent.block_header().raw_data().timestamp() + 1));
  raw->set_txtrieroot(Sha256(ids));
  raw->set_parenthash(block_ids_.back());
  raw->set_number(number);
  if (const protocol::Witness* producer = ProducerLocked(number)) {
    // Copied because the producer belongs to the previous snapshot, whereas the counters and the
    // reward below go to the pending state.
    std::string address = producer->address();
    raw->set_witness_address(address);
    protocol::Witness& w = pending_state_.witnesses[address];
    w.set_totalproduced(w.totalproduced() + 1);
    w.set_latestblocknum(number);
    w.set_latestslotnum(number);
    Account& a = TouchAccount(pending_state_, address, raw->timestamp());
    // The reward goes to the allowance, not the balance, and becomes spendable through
    // WithdrawBalance. It is added before the snapshot is taken, so the block's own state includes
    // it.
    a.set_allowance(a.allowance() + kBlockReward);
  }

  // Computed only after every header field is set, because the id is a hash of them.
  std::string id = BlockId(block.block_header());
  for (int i = 0; i < block.transactions_size(); ++i) {
    // Remembers the block and position of each transaction, for lookup by id and for the duplicate
    // test in Broadcast.
    sealed_[TransactionId(block.transactions(i))] = TxPlace{number, i};
  }
  // A running total up to and including this block, so TotalTransaction needs no scan.
  total_through_.push_back(total_through_.back() + block.transactions_size());
  blocks_.push_back(block);
  block_ids_.push_back(id);
  block_by_id_[id] = number;
  // Stores a copy, and pending_state_ carries on as the starting point of the next block. Older
  // snapshots are then dropped until just enough remain to reach back to the solid block.
  states_.push_back(pending_state_);
  while (states_.size() > static_cast<size_t>(solid_lag_) + 1) states_.pop_front();
  pending_.clear();
  pending_ids_.clear();
  return block;
}

// Reads the account from the view's snapshot, so transactions that still wait for a block do not
// show. The result is copied while the lock is held, and `out` is untouched on error.
Status Chain::GetAccount(View view, const std::string& address, protocol::Account* out) const {
  Status st = CheckAddress(address, "address");
  if (!st.ok()) return st;
  std::lock_guard<std::mutex> lock(mutex_);
  const LedgerState& s = StateLocked(view);
  auto it = s.accounts.find(address);
  if (it == s.accounts.end()) return NotFoundError("account not found");
  *out = it->second;
  return Status();
}

void Chain::ListAccounts(View view, protocol::AccountList* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [address, a] : StateLocked(view).accounts) *out->add_accounts() = a;
}

void Chain::ListWitnesses(View view, protocol::WitnessList* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [address, w] : StateLocked(view).witnesses) *out->add_witnesses() = w;
}

void Chain::GetAssetIssueList(View view, protocol::AssetIssueList* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& a : StateLocked(view).assets) *out->add_assetissue() = a;
}

// An account that issued nothing, or does not exist, gives an empty list and an OK status, unlike
// the lookup by name, which reports not found.
Status Chain::GetAssetIssueByAccount(View view, const std::string& address, protocol::AssetIssueList* out) const {
  Status st = CheckAddress(address, "address");
  if (!st.ok()) return st;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& a : StateLocked(view).assets) {
    if (a.owner_address() == address) *out->add_assetissue() = a;
  }
  return Status();
}

Status Chain::GetAssetIssueByName(View view, const std::string& name, protocol::AssetIssueContract* out) const {
  if (name.empty()) return InvalidArgumentError("asset name must not be empty");
  std::lock_guard<std::mutex> lock(mutex_);
  const protocol::AssetIssueContract* a = FindAsset(StateLocked(view), name);
  if (a == nullptr) return NotFoundError("asset not found");
  *out = *a;
  return Status();
}

// Lists the assets on sale at `ms`, with the same bounds as ParticipateAssetIssue: start included,
// end excluded.
void Chain::GetAssetIssueListByTimestamp(View view, int64_t ms, protocol::AssetIssueList* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& a : StateLocked(view).assets) {
    if (a.start_time() <= ms && ms < a.end_time()) *out->add_assetissue() = a;
  }
}

void Chain::GetNowBlock(View view, protocol::Block* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  *out = blocks_[ViewNumberLocked(view)];
}

Status Chain::GetBlockByNum(View view, int64_t num, protocol::Block* out) const {
  if (num < 0) return InvalidArgumentError("block number must not be negative");
  std::lock_guard<std::mutex> lock(mutex_);
  // The two tests tell apart a block that does not exist and one that does but is too new for the
  // view. With head 10 and a lag of 3, the solid view answers "not found" for 11 and "not
  // solidified yet" for 9.
  if (num > ViewNumberLocked(View::kHead)) return NotFoundError("block " + std::to_string(num) + " not found");
  if (num > ViewNumberLocked(view)) return NotFoundError("block " + std::to_string(num) + " is not solidified yet");
  *out = blocks_[num];
  return Status();
}

Status Chain::GetBlockById(const std::string& id, protocol::Block* out) const {
  if (id.size() != 32) return InvalidArgumentError("block id must be 32 bytes");
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = block_by_id_.find(id);
  if (it == block_by_id_.end()) return NotFoundError("block not found");
  *out = blocks_[it->second];
  return Status();
}

Status Chain::GetBlockByLimitNext(int64_t start_num, int64_t end_num, protocol::BlockList* out) const {
  // The subtraction cannot overflow, because by then both numbers are known to be non-negative.
  if (start_num < 0 || end_num <= start_num || end_num - start_num > kMaxBlocksPerList) {
    return InvalidArgumentError("startNum and endNum must satisfy 0 <= startNum < endNum <= startNum + " +
                                std::to_string(kMaxBlocksPerList));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The end is excluded and cut at the head: 5 to 8 gives blocks 5, 6 and 7, but only 5 and 6 when
  // the head is 6. A start past the head gives an empty list, not an error.
  int64_t end = std::min<int64_t>(end_num, static_cast<int64_t>(blocks_.size()));
  for (int64_t n = start_num; n < end; ++n) *out->add_block() = blocks_[n];
  return Status();
}

Status Chain::GetBlockByLatestNum(int64_t count, protocol::BlockList* out) const {
  if (count < 1 || count > kMaxBlocksPerList) {
    return InvalidArgumentError("num must be from 1 to " + std::to_string(kMaxBlocksPerList));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t size = static_cast<int64_t>(blocks_.size());
  // Lists the newest blocks in rising order: with 11 blocks and a count of 3, blocks 8, 9 and 10.
  // When the chain is shorter than the count, all of it is listed.
  for (int64_t n = std::max<int64_t>(0, size - count); n < size; ++n) *out->add_block() = blocks_[n];
  return Status();
}

int64_t Chain::TotalTransaction(View view) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_through_[ViewNumberLocked(view)];
}

Status Chain::GetTransactionById(View view, const std::string& id, protocol::Transaction* out) const {
  if (id.size() != 32) return InvalidArgumentError("transaction id must be 32 bytes");
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sealed_.find(id);
  // In the solid view, a transaction sealed in a newer block is reported as not found until that
  // block falls behind the lag.
  if (it == sealed_.end() || it->second.block > ViewNumberLocked(view)) {
    return NotFoundError("transaction not found");
  }
  *out = blocks_[it->second.block].transactions(it->second.index);
  return Status();
}

// Collects transactions by the time of the block that holds them, not by their own timestamp.
// Blocks are read from the oldest on, so when the limit is reached it is the newest matches that
// are left out.
void Chain::GetTransactionsByTimestamp(View view, int64_t begin_ms, int64_t end_ms,
                                       protocol::TransactionList* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t last = ViewNumberLocked(view);
  for (int64_t n = 0; n <= last && out->transaction_size() < kMaxListedTransactions; ++n) {
    int64_t t = blocks_[n].block_header().raw_data().timestamp();
    // The begin is included and the end excluded; an end of 0 means no upper bound.
    if (t < begin_ms || (end_ms != 0 && t >= end_ms)) continue;
    for (const auto& tx : blocks_[n].transactions()) {
      if (out->transaction_size() >= kMaxListedTransactions) break;
      *out->add_transaction() = tx;
    }
  }
}

// Scans the view's blocks from the oldest on and decodes each contract to find its parties, so the
// cost grows with the chain. `to` selects the recipient instead of the owner.
Status Chain::ListByPartyLocked(View view, const std::string& address, bool to,
                                protocol::TransactionList* out) const {
  int64_t last = ViewNumberLocked(view);
  for (int64_t n = 0; n <= last; ++n) {
    for (const auto& tx : blocks_[n].transactions()) {
      // A full list ends the scan with an OK status, so the caller is not told that more matches
      // may exist.
      if (out->transaction_size() >= kMaxListedTransactions) return Status();
      auto [owner, recipient] = Parties(tx);
      // Parties gives an empty string where a contract has no such field. That never matches,
      // because both callers have checked that `address` has 21 bytes.
      if ((to ? recipient : owner) == address) *out->add_transaction() = tx;
    }
  }
  return Status();
}

Status Chain::GetTransactionsFromThis(View view, const std::string& address, protocol::TransactionList* out) const {
  Status st = CheckAddress(address, "address");
  if (!st.ok()) return st;
  std::lock_guard<std::mutex> lock(mutex_);
  return ListByPartyLocked(view, address, /*to=*/false, out);
}

Status Chain::GetTransactionsToThis(View view, const std::string& address, protocol::TransactionList* out) const {
  Status st = CheckAddress(address, "address");
  if (!st.ok()) return st;
  std::lock_guard<std::mutex> lock(mutex_);
  return ListByPartyLocked(view, address, /*to=*/true, out);
}

}  // namespace kova::devnode
