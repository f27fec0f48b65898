#pragma once

// The inner QUIC connection's transport values and its endpoints on a
// VirtualSocket.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "base/error.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/transport_settings.h"
#include "net/src/tunnel/virtual_socket.h"

namespace vesk {

// Used by the inner connection on both sides. Path MTU discovery stays off so
// inner packets never outgrow the minimum QUIC packet (1,200 bytes).
std::shared_ptr<const TransportSettings> tunnel_transport_config();

// Makes outgoing connections over `socket`. Error context: "sanal istemci
// endpoint".
Result<Endpoint> virtual_client_endpoint(const asio::any_io_executor& executor,
                                         std::shared_ptr<VirtualSocket> socket);

// Accepts connections over `socket`, serving `identity` with the tunnel's
// transport values. Errors: those of server_config unchanged, or "sanal
// sunucu endpoint" over the endpoint's.
Result<Endpoint> virtual_server_endpoint(const asio::any_io_executor& executor,
                                         const Identity& identity,
                                         std::shared_ptr<VirtualSocket> socket);

}  // namespace vesk
