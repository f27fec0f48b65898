#pragma once

// TLS and QUIC configurations of both roles. Immutable once built and shared
// by reference between an endpoint and all its connections.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/transport_settings.h"

namespace vesk {

inline constexpr std::string_view ALPN_PROTOCOL = "vesk/1";
inline constexpr std::string_view SERVER_NAME = "vesk";

class ClientTls;  // pinned verifier, credentials, priorities (tls_session.h)
class ServerTls;  // certificate, key, priorities (tls_session.h)

struct ClientConfig {
  std::shared_ptr<const ClientTls> tls;
  // Replaceable: the relay and tunnel connections bring their own values.
  std::shared_ptr<const TransportSettings> transport;
};

struct ServerConfig {
  std::shared_ptr<const ServerTls> tls;
  std::shared_ptr<const TransportSettings> transport;
};

// Pinned client configuration. Errors: "TLS sürümleri",
// "QUIC istemci yapılandırması".
Result<ClientConfig> client_config(const std::array<std::uint8_t, 32>& pin);

// Server configuration presenting `identity`. Errors: "TLS sürümleri",
// "sunucu sertifikası ayarlanamadı", "QUIC sunucu yapılandırması".
Result<ServerConfig> server_config(const Identity& identity);

}  // namespace vesk
