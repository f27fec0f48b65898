#pragma once

#include <asio/ip/udp.hpp>

#include <string_view>
#include <vector>

namespace vesk {

// Every socket address a "host:port" text names, IPv4 and IPv6, in the
// resolver's order without repeats. An IPv4 literal or a bracketed IPv6
// literal with its port is taken as it is; anything else is split at the last
// colon and the host looked up with the system resolver, which blocks the
// calling thread. Every failure (no port, a bad port, no answer) is an empty
// list; callers word it.
std::vector<asio::ip::udp::endpoint> resolve_relay_addrs(std::string_view text);

}  // namespace vesk
