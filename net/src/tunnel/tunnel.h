#pragma once

// One relay attempt's tunnel: a VirtualSocket, the inner QUIC endpoint on it
// and the pump task between the socket and the relay connection.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/runtime.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/tunnel/virtual_socket.h"

namespace vesk {

struct Tunnel {
  // The inner endpoint; the socket lives as long as it does.
  Endpoint endpoint;
  // Dropping the handle leaves the pump running until the endpoint or the
  // relay connection goes; abort it to end it at once. Like the endpoint, the
  // handle must go before its runtime does.
  TaskHandle<void> pump;
  // Not owned: the socket goes with the endpoint.
  std::weak_ptr<const VirtualSocket> socket;

  // Outgoing inner packets the socket dropped on its full queue so far.
  std::uint64_t dropped() const {
    const auto s = socket.lock();
    return s ? s->dropped() : 0;
  }
};

// The host's side: accepts inner connections at HOST_TUNNEL_ADDR, serving
// `identity`, from the viewer at VIEWER_TUNNEL_ADDR. Errors: those of
// virtual_server_endpoint; no pump is started then.
Result<Tunnel> open_host_tunnel(const asio::any_io_executor& executor, const Connection& relay,
                                std::uint64_t session_id, const Identity& identity);

// The viewer's side: connects from VIEWER_TUNNEL_ADDR to the host at
// HOST_TUNNEL_ADDR. Errors: those of virtual_client_endpoint; no pump is
// started then.
Result<Tunnel> open_viewer_tunnel(const asio::any_io_executor& executor, const Connection& relay,
                                  std::uint64_t session_id);

}  // namespace vesk
