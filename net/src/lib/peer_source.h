#pragma once

#include <asio/ip/address.hpp>

#include <string>

namespace vesk {

// The source a peer's address counts as when its unauthenticated connections
// are limited: the IPv4 address (also when written IPv4-mapped), or the /64
// of an IPv6 address, since one machine usually holds a whole /64.
std::string peer_source(const asio::ip::address& address);

}  // namespace vesk
