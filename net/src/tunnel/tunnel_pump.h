#pragma once

// Moves packets between a VirtualSocket and the relay connection: each
// outgoing packet goes to the relay as one datagram behind the session's
// 8-byte prefix; each datagram the relay delivers is one whole inner packet.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/channel.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/tunnel/virtual_socket.h"

namespace vesk {

// The big-endian session id in front of every datagram sent to the relay.
inline constexpr std::size_t TUNNEL_PREFIX_LEN = 8;
// The largest inner packet: path MTU discovery is off on the inner
// connection, so its packets stay at the QUIC minimum of 1,200 bytes. The
// start-up check warns when the relay cannot carry one behind the prefix.
inline constexpr std::size_t TUNNEL_INNER_MTU = 1200;

// How long a tunnel datagram may wait in the relay connection's send queue
// before the pump sheds it: about what a router buffers on a slow uplink.
inline constexpr std::chrono::milliseconds TUNNEL_QUEUE_DELAY_LIMIT{100};

// `session_id` (big-endian) followed by `packet`.
std::vector<std::uint8_t> prefix_tunnel_datagram(std::uint64_t session_id,
                                                 std::span<const std::uint8_t> packet);

// First waits up to a second for the relay's datagram limit to carry a full
// inner packet behind the prefix, and warns once if it does not. Then runs
// until the socket is gone (`outgoing` closed), the relay connection is
// lost, the relay takes no datagrams, or the task is aborted. Incoming packets
// are queued as coming from `peer`. Logs on "vesk_net::tunnel".
asio::awaitable<void> run_tunnel_pump(Connection relay, std::uint64_t session_id,
                                      Receiver<TunnelPacket> outgoing,
                                      Sender<TunnelPacket> incoming, asio::ip::udp::endpoint peer);

}  // namespace vesk
