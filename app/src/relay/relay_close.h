#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "net/src/lib/quic_endpoint.h"

namespace vesk {

// Time for the pump and the relay connection to pass on the inner
// connection's last packets: a relay connection that closes drops the
// datagrams it has not written yet.
inline constexpr std::chrono::milliseconds TUNNEL_FLUSH_GRACE{100};

// Waits, at most CLOSE_FLUSH_LIMIT, until every connection of the inner
// endpoint has handed its close packet to the tunnel, then gives the pump and
// the relay connection TUNNEL_FLUSH_GRACE to send it on. Call before closing
// the relay connection or aborting the pump.
asio::awaitable<void> flush_tunnel(const Endpoint& inner_endpoint);

// Closes the relay connection and lets its close packet leave (at most
// CLOSE_FLUSH_LIMIT) before the caller's runtime can go away.
asio::awaitable<void> close_relay(Connection& relay_connection, Endpoint& relay_endpoint,
                                  std::string_view reason);

}  // namespace vesk
