#pragma once

// QUIC endpoints. An endpoint owns its datagram socket, its timers and its
// write loop and serialises all protocol work on one strand. One endpoint
// carries any number of connections (told apart by connection id); a server
// endpoint completes incoming handshakes on its own and holds the connections
// until the application accepts them. The last handle gone (endpoint and all
// its connections) stops it. Handles must go before their runtime does, or
// be owned by that runtime's tasks (which the runtime drops with itself).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "net/src/lib/datagram_socket.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/refusal_log.h"
#include "net/src/lib/tls_config.h"

namespace vesk {

// A connection whose handshake is under way. Dropping it abandons the
// handshake.
class Connecting {
 public:
  // The established connection, or the connection error once the handshake
  // failed (a pin mismatch carries the verifier's text).
  asio::awaitable<Result<Connection>> established();
  asio::ip::udp::endpoint remote_address() const { return connection_.remote_address(); }

 private:
  friend class quic_detail::EndpointCore;
  explicit Connecting(Connection connection) : connection_(std::move(connection)) {}
  Connection connection_;
};

// How long a closing mode waits for `closes_sent` before tearing down.
inline constexpr std::chrono::milliseconds CLOSE_FLUSH_LIMIT{1000};

class Endpoint {
 public:
  Endpoint() = default;

  // Starts a connection to `remote`. Fails when it cannot be started (an
  // address family the socket cannot reach, a stopped endpoint).
  Result<Connecting> connect(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                             std::string_view server_name);

  // Closes every connection with `code` and `reason` and accepts no more.
  void close(std::uint64_t code, std::string_view reason);

  // Completes once every connection has sent its close packet (or is gone),
  // so a runtime torn down right after does not swallow the close and leave
  // the peer waiting for its idle timeout. Call after closing; a connection
  // nobody closed keeps it waiting, so bound it with a timeout.
  asio::awaitable<void> closes_sent() const;

  asio::ip::udp::endpoint local_address() const;

  explicit operator bool() const { return static_cast<bool>(handle_); }

 private:
  friend class quic_detail::EndpointCore;
  friend asio::awaitable<Result<Connection>> accept_connection(Endpoint& endpoint);
  friend asio::awaitable<Result<Connection>> accept_established(Endpoint& endpoint);
  struct Handle;
  explicit Endpoint(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<Handle> handle_;
};

// A client endpoint bound at `local`. Error context: "istemci endpoint".
Result<Endpoint> client_endpoint(const asio::any_io_executor& executor,
                                 const asio::ip::udp::endpoint& local);

// A server endpoint bound at `local`, serving `identity`. Errors: those of
// server_config unchanged, or "sunucu endpoint" over the socket error.
// Handshakes it refuses go to `refusals` (none: a log of its own).
Result<Endpoint> server_endpoint(const asio::any_io_executor& executor, const Identity& identity,
                                 const asio::ip::udp::endpoint& local,
                                 std::shared_ptr<RefusalLog> refusals = nullptr);

// Endpoints over a socket the caller provides (the tunnel's virtual socket).
// A client endpoint gets no server configuration.
Result<Endpoint> client_endpoint_on(const asio::any_io_executor& executor,
                                    std::shared_ptr<DatagramSocket> socket);
Result<Endpoint> server_endpoint_on(const asio::any_io_executor& executor, ServerConfig config,
                                    std::shared_ptr<DatagramSocket> socket,
                                    std::shared_ptr<RefusalLog> refusals = nullptr);

// The first incoming connection, in arrival order, whose handshake has
// ended. Errors: "gelen bağlantı yok" once the endpoint accepts no more,
// "handshake başarısız" over the connection error of a failed handshake.
// Handshakes run inside the endpoint, so cancelling this abandons none.
asio::awaitable<Result<Connection>> accept_connection(Endpoint& endpoint);

// The first incoming connection, in arrival order, whose handshake has
// completed. Failed and timed-out handshakes are passed over and counted as
// refusals (logged rate-limited by source). Error: "gelen bağlantı yok" once
// the endpoint accepts no more.
asio::awaitable<Result<Connection>> accept_established(Endpoint& endpoint);

}  // namespace vesk
