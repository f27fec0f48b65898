#pragma once

// Small pieces every QUIC file shares: connection-id keys, socket address
// conversions, randomness and the clock ngtcp2 runs on.

#include <asio/ip/udp.hpp>

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesk::quic_detail {

// Our connection ids are 8 bytes long.
inline constexpr std::size_t CID_LEN = 8;

std::string cid_key(const std::uint8_t* data, std::size_t len);
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }
ngtcp2_cid random_cid();

void to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len);
asio::ip::udp::endpoint from_sockaddr(const ngtcp2_addr& addr);

void random_bytes(std::uint8_t* dest, std::size_t len);
ngtcp2_tstamp timestamp();

}  // namespace vesk::quic_detail
