/*
 * Ends a relayed session in two bounded steps: the inner endpoint's close packets go out first,
 * then the relay connection that carries them is closed.
 */
#include "app/src/relay/relay_close.h"

#include "base/runtime.h"

namespace vesk {

asio::awaitable<void> flush_tunnel(const Endpoint& inner_endpoint) {
  [[maybe_unused]] const bool flushed =
      co_await timeout(CLOSE_FLUSH_LIMIT, inner_endpoint.closes_sent());
  // Runs even when the wait above timed out, since its result is ignored.
  co_await sleep(TUNNEL_FLUSH_GRACE);
}

asio::awaitable<void> close_relay(Connection& relay_connection, Endpoint& relay_endpoint,
                                  std::string_view reason) {
  relay_connection.close(0, reason);
  [[maybe_unused]] const bool flushed =
      co_await timeout(CLOSE_FLUSH_LIMIT, relay_endpoint.closes_sent());
}

}  // namespace vesk
