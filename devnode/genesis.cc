/*
 * Builds a genesis address: 21 fill bytes, the first then overwritten.
 */
#include "devnode/genesis.h"

namespace kova::devnode {

std::string GenesisAddress(unsigned char fill) {
  std::string address(21, static_cast<char>(fill));
  address[0] = 0x41;
  return address;
}

}  // namespace kova::devnode
