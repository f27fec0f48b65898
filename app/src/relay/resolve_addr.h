#pragma once

#include <asio/ip/udp.hpp>

#include <optional>
#include <string_view>

namespace vesk {

// One socket address for a "host:port" text. An IPv4 literal or a bracketed
// IPv6 literal with its port is taken as it is; anything else is split at the
// last colon and the host looked up with the system resolver, which blocks the
// calling thread. The resolver's first answer wins, whatever its family. Every
// failure (no port, a bad port, no answer) is none; callers word it.
std::optional<asio::ip::udp::endpoint> resolve_first_addr(std::string_view text);

}  // namespace vesk
