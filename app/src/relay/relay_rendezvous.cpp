/*
 * Takes a host through one rendezvous, from a list of relay addresses to an accepted viewer.
 * accept_via_relay connects, registers, waits for a session, opens the tunnel, accepts the inner
 * connection through it and, outside unattended mode, waits for the user's answer; on success
 * everything still open moves into a RelayRendezvous. The inner connection's packets travel
 * through the pump and the relay connection, so once it exists it is closed and flushed before
 * what carries it is given up. The caller later passes the result to close_rendezvous, while the
 * runtime is still running.
 */
#include "app/src/relay/relay_rendezvous.h"

#include <asio/this_coro.hpp>

#include <string_view>
#include <utility>

#include "app/src/relay/relay_close.h"
#include "net/src/tunnel/tunnel.h"
#include "relay/src/lib/relay_client.h"
#include "relay/src/lib/relay_message.h"

namespace vesk {
namespace {

// Closes the inner connection, then the relay connection once the inner
// close has gone through the tunnel, then ends the pump.
asio::awaitable<void> close_through_tunnel(Connection& inner, const Endpoint& virtual_endpoint,
                                           Connection& relay_connection, Endpoint& relay_endpoint,
                                           const TaskHandle<void>& pump, std::string_view reason) {
  inner.close(0, reason);
  // The pump and the relay connection must both still work here, since the inner close packet
  // leaves through them. Stopping either one sooner could keep the viewer from learning that it
  // was refused or cancelled.
  co_await flush_tunnel(virtual_endpoint);
  co_await close_relay(relay_connection, relay_endpoint, reason);
  pump.abort();
}

// Folds two layers into one Result: a timeout gets its own text, while an error from the accept
// itself passes through unchanged.
asio::awaitable<Result<Connection>> accept_within(Endpoint& virtual_endpoint,
                                                 std::chrono::steady_clock::duration limit) {
  auto accepted = co_await timeout(limit, accept_connection(virtual_endpoint));
  if (!accepted) co_return Error("zaman aşımı (kabul)");
  co_return std::move(*accepted);
}

}  // namespace

RelayRendezvous::RelayRendezvous(Connection connection_, Endpoint relay_endpoint_,
                                 Endpoint virtual_endpoint_, Connection relay_connection_,
                                 TaskHandle<void> pump_)
    : connection(std::move(connection_)),
      relay_endpoint(std::move(relay_endpoint_)),
      virtual_endpoint(std::move(virtual_endpoint_)),
      relay_connection(std::move(relay_connection_)),
      pump(std::move(pump_)) {}

// A defaulted move assignment would replace the fields in declaration order and drop the old
// connection while the old pump was still running. Releasing first keeps the pump at the front.
// Without the self check, a self-move would release the very fields it is about to take.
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

// Assigning fresh values sets the order in which the fields are let go; plain member destruction
// would run in reverse, with connection last. A default-constructed object gets here too, through
// its destructor, so pump may be a default handle.
void RelayRendezvous::release() {
  pump.abort();
  connection = Connection();
  relay_endpoint = Endpoint();
  virtual_endpoint = Endpoint();
  relay_connection = Connection();
  pump = TaskHandle<void>();
}

// Takes the rendezvous by value, so the fields are released by its destructor only after both
// closes have had their time to leave.
asio::awaitable<void> close_rendezvous(RelayRendezvous rendezvous) {
  rendezvous.connection.close(0, "");
  co_await flush_tunnel(rendezvous.virtual_endpoint);
  // The pump is not needed after the flush: the relay connection's own close goes out through
  // relay_endpoint, not through the tunnel.
  rendezvous.pump.abort();
  co_await close_relay(rendezvous.relay_connection, rendezvous.relay_endpoint, "");
}

asio::awaitable<std::optional<Result<Connection>>> accept_inner_connection(
    Endpoint& virtual_endpoint, CancelReceiver& cancel_rx,
    std::chrono::steady_clock::duration limit) {
  auto accepting = accept_within(virtual_endpoint, limit);
  auto accepted = co_await unless_cancelled(std::move(accepting), cancel_rx);
  co_return accepted;
}

asio::awaitable<std::optional<std::optional<bool>>> await_approval(
    CancelReceiver& cancel_rx, OneshotReceiver<bool>& approval_rx) {
  auto outcome = co_await first_of(cancel_rx.receive(), approval_rx.receive());
  if (outcome.index() == 0) co_return std::nullopt;
  // A dropped sender yields a filled outer optional around an empty inner one, which the caller
  // can tell apart from the empty outer one of a cancel.
  co_return std::optional<std::optional<bool>>(std::get<1>(outcome));
}

// Each raced step has two failure layers: an empty outer optional means the cancel won, and an
// error inside is the step's own. The outer one is tested first, since reading the inner result
// needs a value there. The inputs are taken by value so that the identity, token and receivers
// live in the coroutine across its suspensions.
asio::awaitable<Result<RelayRendezvous>> accept_via_relay(RendezvousInputs in) {
  const auto executor = co_await asio::this_coro::executor;
  // Derived from the same fingerprint the viewer pins as its host code, so both sides arrive at
  // the same id without exchanging it.
  const std::uint64_t host_id = host_id_from_fingerprint(in.identity.fingerprint);

  auto connecting =
      connect_relay_any(std::move(in.relay_addrs), in.relay_pin, in.cancel_rx, in.address_limit);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Error("iptal edildi (röleye bağlanırken)");
  if (!*connected) co_return std::move(*connected).error();
  Endpoint relay_endpoint = std::move((*connected)->endpoint);
  Connection relay_connection = std::move((*connected)->connection);

  // Awaitables are made before the co_await: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  auto registering = register_host(relay_connection, host_id, in.token);
  auto registered = co_await unless_cancelled(std::move(registering), in.cancel_rx);
  if (!registered) {
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    co_return Error("iptal (kayıt)");
  }
  if (!*registered) {
    Error failure = std::move(*registered).error();
    co_await close_relay(relay_connection, relay_endpoint, "");
    co_return failure;
  }
  // Called before the wait for a session, which has no time limit here, so the caller hears of the
  // registration at once and not only when a viewer turns up.
  if (in.on_registered) in.on_registered();

  auto waiting = wait_for_session(relay_connection);
  auto announced = co_await unless_cancelled(std::move(waiting), in.cancel_rx);
  if (!announced) {
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    co_return Error("iptal (bekleme)");
  }
  if (!*announced) {
    Error failure = std::move(*announced).error();
    co_await close_relay(relay_connection, relay_endpoint, "");
    co_return failure;
  }
  const std::uint64_t session_id = announced->value();

  auto tunnel = open_host_tunnel(executor, relay_connection, session_id, in.identity);
  if (!tunnel) {
    Error failure = std::move(tunnel).error();
    co_await close_relay(relay_connection, relay_endpoint, "");
    co_return failure;
  }
  Endpoint virtual_endpoint = std::move(tunnel->endpoint);
  TaskHandle<void> pump = std::move(tunnel->pump);

  auto accepted =
      co_await accept_inner_connection(virtual_endpoint, in.cancel_rx, in.inner_accept_limit);
  if (!accepted) {
    // No inner connection was handed over, so there is no inner close to flush before the relay
    // connection goes.
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    pump.abort();
    co_return Error("iptal (kabul)");
  }
  if (!*accepted) {
    Error failure = std::move(*accepted).error();
    // Not aborted: the pump ends by itself once the endpoint has let go of
    // its socket, and the relay connection closes after it.
    virtual_endpoint = Endpoint();
    // The join is bounded, so a pump that does not finish delays the relay close by
    // CLOSE_FLUSH_LIMIT at most. Whether it finished makes no difference to what follows.
    [[maybe_unused]] const auto drained = co_await timeout(CLOSE_FLUSH_LIMIT, pump.join());
    co_await close_relay(relay_connection, relay_endpoint, "");
    co_return failure;
  }
  Connection inner = std::move(*accepted).value();

  if (!in.unattended_mode) {
    // Stored before the callback runs, so a repaint it triggers already finds the request pending.
    // The clearing below keeps the same order.
    in.approval_pending->store(true);
    if (in.on_approval_change) in.on_approval_change();
    auto answer = co_await await_approval(in.cancel_rx, in.approval_rx);
    // Cleared on a cancel too, so the window's prompt goes with the request.
    in.approval_pending->store(false);
    if (in.on_approval_change) in.on_approval_change();
    if (!answer) {
      co_await close_through_tunnel(inner, virtual_endpoint, relay_connection, relay_endpoint, pump,
                                    "iptal");
      co_return Error("iptal (onay)");
    }
    // Only an explicit true lets the viewer in. Both false and the empty answer left by a dropped
    // sender count as a refusal.
    if (*answer != std::optional<bool>(true)) {
      co_await close_through_tunnel(inner, virtual_endpoint, relay_connection, relay_endpoint, pump,
                                    "reddedildi");
      co_return Error("bağlantı reddedildi");
    }
  }
  co_return RelayRendezvous(std::move(inner), std::move(relay_endpoint),
                            std::move(virtual_endpoint), std::move(relay_connection),
                            std::move(pump));
}

}  // namespace vesk
