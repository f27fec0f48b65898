/*
 * Small helpers that convert connection ids and socket addresses between ngtcp2, asio and map
 * keys, and supply random bytes and time.
 */
#include "net/src/lib/quic_support.h"

#include <gnutls/crypto.h>

#include <chrono>
#include <cstring>

namespace vesk::quic_detail {

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  // The explicit length keeps zero bytes inside an id, which a C string would cut off.
  return std::string(reinterpret_cast<const char*>(data), len);
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = CID_LEN;
  random_bytes(cid.data, CID_LEN);
  return cid;
}

void to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

asio::ip::udp::endpoint from_sockaddr(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Steady time never jumps backwards, which ngtcp2 requires of its timestamps.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace vesk::quic_detail
