/*
 * Gives the inner endpoint's closes a bounded time to go out, then sleeps a grace period
 * regardless.
 */
#include "app/src/relay/tunnel_flush.h"

#include "base/runtime.h"

namespace vesk {

asio::awaitable<void> flush_tunnel(const Endpoint& inner_endpoint) {
  [[maybe_unused]] const bool flushed =
      co_await timeout(CLOSE_FLUSH_LIMIT, inner_endpoint.closes_sent());
  co_await sleep(TUNNEL_FLUSH_GRACE);
}

}  // namespace vesk
