#include "app/src/relay/relay_rendezvous.h"

#include <asio/this_coro.hpp>

#include <chrono>
#include <string_view>
#include <utility>

#include "net/src/tunnel/tunnel.h"
#include "relay/src/lib/relay_client.h"
#include "relay/src/lib/relay_message.h"

namespace vesk {
namespace {

// Time for the relay connection to write the last tunnelled packet before
// its own close, which drops datagrams not yet written.
constexpr std::chrono::milliseconds TUNNEL_CLOSE_GRACE{50};

// Closes the relay connection and lets its close packet leave before the
// caller's runtime can go away.
asio::awaitable<void> close_relay(Connection& relay_connection, Endpoint& relay_endpoint, std::string_view reason) {
  relay_connection.close(0, reason);
  [[maybe_unused]] const bool flushed = co_await timeout(CLOSE_FLUSH_LIMIT, relay_endpoint.closes_sent());
}

// The tunnel's closing steps after the user refused or cancelled at the
// approval: the inner close goes through the tunnel before the relay
// connection, whose close drops datagrams not yet written, is closed.
asio::awaitable<void> close_through_tunnel(Connection inner, Endpoint virtual_endpoint, Connection& relay_connection,
                                           Endpoint& relay_endpoint, TaskHandle<void> pump,
                                           std::string_view reason) {
  inner.close(0, reason);
  [[maybe_unused]] const bool flushed = co_await timeout(CLOSE_FLUSH_LIMIT, virtual_endpoint.closes_sent());
  // With the last socket handle gone the pump forwards what is queued and ends.
  inner = Connection();
  virtual_endpoint = Endpoint();
  [[maybe_unused]] const auto drained = co_await timeout(CLOSE_FLUSH_LIMIT, pump.join());
  co_await sleep(TUNNEL_CLOSE_GRACE);
  co_await close_relay(relay_connection, relay_endpoint, reason);
  pump.abort();
}

}  // namespace

RelayRendezvous::RelayRendezvous(Connection connection_, Endpoint relay_endpoint_, Endpoint virtual_endpoint_,
                                 Connection relay_connection_, TaskHandle<void> pump_)
    : connection(std::move(connection_)),
      relay_endpoint(std::move(relay_endpoint_)),
      virtual_endpoint(std::move(virtual_endpoint_)),
      relay_connection(std::move(relay_connection_)),
      pump(std::move(pump_)) {}

RelayRendezvous& RelayRendezvous::operator=(RelayRendezvous&& other) noexcept {
  if (this != &other) {
    release();
    connection = std::move(other.connection);
    relay_endpoint = std::move(other.relay_endpoint);
    virtual_endpoint = std::move(other.virtual_endpoint);
    relay_connection = std::move(other.relay_connection);
    pump = std::move(other.pump);
  }
  return *this;
}

void RelayRendezvous::release() {
  pump.abort();
  connection = Connection();
  relay_endpoint = Endpoint();
  virtual_endpoint = Endpoint();
  relay_connection = Connection();
  pump = TaskHandle<void>();
}

asio::awaitable<void> close_rendezvous(RelayRendezvous rendezvous) {
  rendezvous.pump.abort();
  rendezvous.connection.close(0, "");
  rendezvous.relay_connection.close(0, "");
  [[maybe_unused]] const bool inner_flushed = co_await timeout(CLOSE_FLUSH_LIMIT, rendezvous.virtual_endpoint.closes_sent());
  [[maybe_unused]] const bool relay_flushed = co_await timeout(CLOSE_FLUSH_LIMIT, rendezvous.relay_endpoint.closes_sent());
}

asio::awaitable<std::optional<Result<Connection>>> accept_inner_connection(Endpoint& virtual_endpoint,
                                                                           CancelReceiver& cancel_rx) {
  auto accepted = co_await unless_cancelled(accept_connection(virtual_endpoint), cancel_rx);
  co_return accepted;
}

asio::awaitable<std::optional<std::optional<bool>>> await_approval(CancelReceiver& cancel_rx,
                                                                   OneshotReceiver<bool>& approval_rx) {
  auto outcome = co_await first_of(cancel_rx.receive(), approval_rx.receive());
  if (outcome.index() == 0) co_return std::nullopt;
  co_return std::optional<std::optional<bool>>(std::get<1>(outcome));
}

asio::awaitable<Result<RelayRendezvous>> accept_via_relay(RendezvousInputs in) {
  const auto executor = co_await asio::this_coro::executor;
  const std::uint64_t host_id = host_id_from_fingerprint(in.identity.fingerprint);

  VESK_CO_TRY_ASSIGN(Endpoint relay_endpoint,
                     relay_client_endpoint(executor, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)));

  auto connected = co_await unless_cancelled(zividav_relay(relay_endpoint, in.relay_addr, in.relay_pin), in.cancel_rx);
  if (!connected) co_return Error("iptal edildi (röleye bağlanırken)");
  if (!*connected) co_return std::move(*connected).error();
  Connection relay_connection = std::move(*connected).value();

  // Awaitables are made before the co_await: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  auto registering = register_host(relay_connection, host_id, in.token);
  auto registered = co_await unless_cancelled(std::move(registering), in.cancel_rx);
  if (!registered) {
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    co_return Error("iptal (kayıt)");
  }
  if (!*registered) co_return std::move(*registered).error();
  if (in.on_registered) in.on_registered();

  auto waiting = wait_for_session(relay_connection);
  auto announced = co_await unless_cancelled(std::move(waiting), in.cancel_rx);
  if (!announced) {
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    co_return Error("iptal (bekleme)");
  }
  if (!*announced) co_return std::move(*announced).error();
  const std::uint64_t session_id = announced->value();

  VESK_CO_TRY_ASSIGN(Tunnel tunnel, open_host_tunnel(executor, relay_connection, session_id, in.identity));
  Endpoint virtual_endpoint = std::move(tunnel.endpoint);
  TaskHandle<void> pump = std::move(tunnel.pump);

  auto accepted = co_await accept_inner_connection(virtual_endpoint, in.cancel_rx);
  if (!accepted) {
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    pump.abort();
    co_return Error("iptal (kabul)");
  }
  // A failed accept leaves the pump to end once the endpoint lets go of its socket.
  if (!*accepted) co_return std::move(*accepted).error();
  Connection inner = std::move(*accepted).value();

  if (!in.unattended_mode) {
    in.approval_pending->store(true);
    auto answer = co_await await_approval(in.cancel_rx, in.approval_rx);
    if (!answer) {
      in.approval_pending->store(false);
      auto closing = close_through_tunnel(std::move(inner), std::move(virtual_endpoint), relay_connection,
                                          relay_endpoint, std::move(pump), "iptal");
      co_await std::move(closing);
      co_return Error("iptal (onay)");
    }
    in.approval_pending->store(false);
    if (*answer != std::optional<bool>(true)) {
      auto closing = close_through_tunnel(std::move(inner), std::move(virtual_endpoint), relay_connection,
                                          relay_endpoint, std::move(pump), "reddedildi");
      co_await std::move(closing);
      co_return Error("bağlantı reddedildi");
    }
  }
  co_return RelayRendezvous(std::move(inner), std::move(relay_endpoint), std::move(virtual_endpoint),
                            std::move(relay_connection), std::move(pump));
}

}  // namespace vesk
