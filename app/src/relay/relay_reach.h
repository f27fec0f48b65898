#pragma once

// Reaching the relay: every address its name gives, each tried from a client
// endpoint of that address's family, so an IPv6 answer reaches the relay as
// well as an IPv4 one.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/src/relay/cancel_race.h"
#include "base/error.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk {

// Every address a relay address text names, in the order to try them; empty
// when it names none. resolve_relay_addrs unless a test puts its own in.
using RelayResolver = std::function<std::vector<asio::ip::udp::endpoint>(const std::string&)>;

RelayResolver system_relay_resolver();

// How long one address may take to complete its handshake while others remain
// to be tried; the last one has the relay connection's own idle timeout.
inline constexpr std::chrono::seconds RELAY_ADDRESS_LIMIT{10};

// An established, pinned relay connection and the client endpoint under it.
struct RelayLink {
  Endpoint endpoint;
  Connection connection;
};

// The unspecified address of `relay`'s family with port 0: where a client
// endpoint for it is bound.
asio::ip::udp::endpoint relay_local_any(const asio::ip::udp::endpoint& relay);

// Connects to the first of `addresses` whose relay completes the pinned
// handshake, each from an endpoint of its own family. Raced against
// `cancel_rx`: none when the cancel came first. With every address failed,
// the last one's error ("istemci endpoint", "relay bağlantısı
// başlatılamadı", "relay handshake/pin"); with none, "röle adresi yok".
asio::awaitable<std::optional<Result<RelayLink>>> connect_relay_any(
    std::vector<asio::ip::udp::endpoint> addresses, Fingerprint pin, CancelReceiver& cancel_rx,
    std::chrono::steady_clock::duration address_limit = RELAY_ADDRESS_LIMIT);

}  // namespace vesk
