/*
 * Turns a list of relay addresses into one pinned connection. connect_relay_any walks the list in
 * order and hands an address at a time to connect_one, which binds a new client endpoint of the
 * matching family and runs the handshake on it. The first success comes back as a RelayLink, so
 * the endpoint stays with the connection that depends on it. The cancel receiver is lent to each
 * attempt in turn, and of several failures only the latest error is kept.
 */
#include "app/src/relay/relay_reach.h"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/this_coro.hpp>

#include <utility>

#include "app/src/relay/resolve_addr.h"
#include "base/runtime.h"
#include "relay/src/lib/relay_client.h"

namespace vesk {
namespace {

// One address: its own endpoint, the pinned handshake, within `limit` when
// given.
asio::awaitable<Result<RelayLink>> connect_one(
    asio::ip::udp::endpoint relay, Fingerprint pin,
    std::optional<std::chrono::steady_clock::duration> limit) {
  const auto executor = co_await asio::this_coro::executor;
  VESK_CO_TRY_ASSIGN(Endpoint endpoint, relay_client_endpoint(executor, relay_local_any(relay)));
  // Awaitables are made before the co_await: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  if (!limit) {
    auto connecting = zividav_relay(endpoint, relay, pin);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::move(connected).error();
    co_return RelayLink{std::move(endpoint), std::move(connected).value()};
  }
  auto connecting = timeout(*limit, zividav_relay(endpoint, relay, pin));
  auto connected = co_await std::move(connecting);
  // Two layers: the outer one is empty on a timeout, the inner one holds the handshake's own
  // result. The outer must be tested before it is dereferenced.
  if (!connected) co_return Error("yanıt gelmedi").context("relay handshake/pin");
  if (!*connected) co_return std::move(*connected).error();
  co_return RelayLink{std::move(endpoint), std::move(*connected).value()};
}

}  // namespace

RelayResolver system_relay_resolver() {
  return [](const std::string& text) { return resolve_relay_addrs(text); };
}

asio::ip::udp::endpoint relay_local_any(const asio::ip::udp::endpoint& relay) {
  if (relay.address().is_v6()) return {asio::ip::address_v6::any(), 0};
  return {asio::ip::address_v4::any(), 0};
}

asio::awaitable<std::optional<Result<RelayLink>>> connect_relay_any(
    std::vector<asio::ip::udp::endpoint> addresses, Fingerprint pin, CancelReceiver& cancel_rx,
    std::chrono::steady_clock::duration address_limit) {
  // Returned unchanged for an empty list, because the loop then never replaces it.
  Error last("röle adresi yok");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // With three addresses and a limit of 10 s, the first two get up to 10 s each and the third
    // runs without a limit from here. A single address counts as the last one.
    const bool more = i + 1 < addresses.size();
    auto connecting = connect_one(
        addresses[i], pin,
        more ? std::optional<std::chrono::steady_clock::duration>(address_limit) : std::nullopt);
    auto connected = co_await unless_cancelled(std::move(connecting), cancel_rx);
    // A cancel ends the whole walk rather than moving on to the next address.
    if (!connected) co_return std::nullopt;
    if (*connected) co_return std::move(connected);
    last = std::move(*connected).error();
  }
  co_return Result<RelayLink>(std::move(last));
}

}  // namespace vesk
