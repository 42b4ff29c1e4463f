// SHA-256 (FIPS 180-4) of a byte string, for the development node's block and
// transaction ids. A plain function: no state, callable from any thread.
#ifndef KOVA_DEVNODE_SHA256_H_
#define KOVA_DEVNODE_SHA256_H_

#include <string>
#include <string_view>

namespace kova::devnode {

// Returns the 32-byte digest of `data`.
std::string Sha256(std::string_view data);

// Lower-case hexadecimal of `bytes`, the form ids are shown in.
std::string Hex(std::string_view bytes);

}  // namespace kova::devnode

#endif  // KOVA_DEVNODE_SHA256_H_
