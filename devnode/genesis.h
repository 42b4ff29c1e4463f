// The development node's fixed genesis: the accounts, witnesses and asset
// issue that block 0 starts from. The table is data, read-only, shared by any
// thread. Addresses are 21 bytes, 0x41 followed by twenty copies of one byte;
// the base64 form in each comment is how the gateway's JSON shows them.
#ifndef KOVA_DEVNODE_GENESIS_H_
#define KOVA_DEVNODE_GENESIS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::devnode {

// Balances are counted in the ledger's smallest unit; one coin is a million.
inline constexpr int64_t kUnitsPerCoin = 1'000'000;

struct GenesisAccount {
  std::string_view name;         // account_name
  unsigned char fill;            // the address is 0x41 and twenty of these
  int64_t balance;               // spendable balance
  int64_t frozen;                // frozen balance (voting power), expiring 3 days after genesis
  int64_t asset_units;           // units of kGenesisAssetName held
  std::string_view witness_url;  // non-empty for a genesis witness
};

inline constexpr GenesisAccount kGenesisAccounts[] = {
    // QRERERERERERERERERERERERERER
    {"alice", 0x11, 100'000 * kUnitsPerCoin, 1'000 * kUnitsPerCoin, 1'000'000, ""},
    // QSIiIiIiIiIiIiIiIiIiIiIiIiIi
    {"bob", 0x22, 50'000 * kUnitsPerCoin, 0, 0, ""},
    // QTMzMzMzMzMzMzMzMzMzMzMzMzMz: issuer of the genesis asset
    {"carol", 0x33, 20'000 * kUnitsPerCoin, 0, 999'000'000, ""},
    // QaGhoaGhoaGhoaGhoaGhoaGhoaGh
    {"witness-1", 0xa1, 10'000 * kUnitsPerCoin, 0, 0, "http://witness-1.devnode.local"},
    // QaKioqKioqKioqKioqKioqKioqKi
    {"witness-2", 0xa2, 10'000 * kUnitsPerCoin, 0, 0, "http://witness-2.devnode.local"},
    // QaOjo6Ojo6Ojo6Ojo6Ojo6Ojo6Oj
    {"witness-3", 0xa3, 10'000 * kUnitsPerCoin, 0, 0, "http://witness-3.devnode.local"},
};

// The genesis asset, issued by carol; its total supply is what the accounts
// above hold. It sells 100 units per coin for a year after genesis.
inline constexpr std::string_view kGenesisAssetName = "DevCoin";
inline constexpr unsigned char kGenesisAssetIssuer = 0x33;
inline constexpr int32_t kGenesisAssetQelNum = 1'000'000;  // units paid ...
inline constexpr int32_t kGenesisAssetNum = 100;           // ... for this many asset units

// Returns 0x41 followed by twenty bytes `fill`.
std::string GenesisAddress(unsigned char fill);

}  // namespace kova::devnode

#endif  // KOVA_DEVNODE_GENESIS_H_
