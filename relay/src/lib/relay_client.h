#pragma once

// The client side of the relay protocol: the relay connection and the
// request/reply operations on its streams. One frame is a u32 big-endian body
// length followed by one encoded RelayMessage. Nothing here retries, spawns
// or closes the relay connection; the relay modes decide.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/byte_stream.h"
#include "base/error.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/transport_settings.h"
#include "relay/src/lib/relay_message.h"

namespace vesk {

// Transport values of every relay connection: keep-alive 3 s, idle timeout
// 30 s, datagrams on (1 MiB receive, 128 KiB send room), path MTU discovery
// left on so the datagram limit can grow past what tunnelled packets need.
std::shared_ptr<const TransportSettings> relay_transport_config();

// A QUIC client endpoint bound at `local` (0.0.0.0:0 in both relay modes).
// Error context: "istemci endpoint".
Result<Endpoint> relay_client_endpoint(const asio::any_io_executor& executor,
                                       const asio::ip::udp::endpoint& local);

// An established connection to the relay at `relay`, whose certificate must
// have the SHA-256 `pin`. Errors: those of client_config unchanged; "relay
// bağlantısı başlatılamadı" when it cannot be started (e.g. an IPv6 relay on
// an IPv4 endpoint); "relay handshake/pin" when the handshake fails for any
// reason, a foreign certificate included.
asio::awaitable<Result<Connection>> zividav_relay(Endpoint& endpoint, asio::ip::udp::endpoint relay,
                                                  Fingerprint pin);

// Writes one frame: the length, then the body, as two whole writes. Neither
// finishes the stream nor checks MAX_RELAY_MESSAGE_LEN; only a body too long
// for the 32-bit length is refused ("relay mesajı çok büyük: {}").
asio::awaitable<Status> write_relay_message(AsyncByteWriter& stream, const RelayMessage& message);

// Reads one frame and decodes it. A length above MAX_RELAY_MESSAGE_LEN fails
// with "relay mesajı çok büyük: {}" before any body byte is read or any
// buffer is allocated; stream and decode errors pass up unchanged.
asio::awaitable<Result<RelayMessage>> read_relay_message(AsyncByteReader& stream);

// Registers `host_id` on a stream of its own; the registration lasts as long
// as the connection. Errors: "röle reddetti: {reason}", "beklenmeyen yanıt
// (register): {debug form}", or the stream's own.
asio::awaitable<Status> register_host(Connection relay, std::uint64_t host_id, std::string token);

// The session id of the next viewer the relay pairs with this host, read from
// the next stream the relay opens. Errors: "beklenmeyen (host session):
// {debug form}", or the connection's or stream's own.
asio::awaitable<Result<std::uint64_t>> wait_for_session(Connection relay);

// Asks the relay for a session with `host_id`. Errors: "host çevrimiçi
// değil", "röle reddetti: {reason}", "beklenmeyen (viewer session): {debug
// form}", or the stream's own.
asio::awaitable<Result<std::uint64_t>> request_session(Connection relay, std::uint64_t host_id,
                                                       std::string token);

}  // namespace vesk
