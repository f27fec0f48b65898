/*
 * Reduces a peer's address to a text key, so addresses counted together compare equal.
 */
#include "net/src/lib/peer_source.h"

#include <algorithm>

namespace vesk {

std::string peer_source(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clearing the low 8 of 16 bytes leaves the 64-bit prefix.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace vesk
