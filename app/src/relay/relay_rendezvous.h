#pragma once

// One host-side rendezvous at a relay: connect, register, wait for a viewer,
// build the tunnel, accept the viewer's inner connection (pinned to the host's
// own certificate) and, unless unattended, ask the local user. Every waiting
// step is raced against the cancel signal; each stage cleans up after itself.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/relay/cancel_race.h"
#include "app/src/relay/relay_reach.h"
#include "base/error.h"
#include "base/oneshot.h"
#include "base/runtime.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk {

// How long the host waits for the paired viewer's inner connection: a peer
// that pairs and then stays silent must not keep the host off the relay.
inline constexpr std::chrono::seconds INNER_ACCEPT_LIMIT{30};

// What a successful rendezvous yields. Kept by the caller for the session and
// the pause after it, so the tunnel outlives the session by that pause.
// Releasing it aborts the pump first, then lets go of the fields in order.
class RelayRendezvous {
 public:
  RelayRendezvous() = default;
  RelayRendezvous(Connection connection, Endpoint relay_endpoint, Endpoint virtual_endpoint,
                  Connection relay_connection, TaskHandle<void> pump);
  RelayRendezvous(RelayRendezvous&& other) noexcept = default;
  RelayRendezvous& operator=(RelayRendezvous&& other) noexcept;
  RelayRendezvous(const RelayRendezvous&) = delete;
  RelayRendezvous& operator=(const RelayRendezvous&) = delete;
  ~RelayRendezvous() { release(); }

  Connection connection;        // the viewer's inner connection, handshake done
  Endpoint relay_endpoint;      // client endpoint of the relay connection
  Endpoint virtual_endpoint;    // server endpoint on the tunnel's virtual socket
  Connection relay_connection;  // the connection to the relay
  TaskHandle<void> pump;        // the tunnel pump task

 private:
  void release();
};

// Closes what the rendezvous still holds open (code 0, as a release would),
// waits a bounded time for the close packets to leave, then releases it.
// Call before the runtime goes away.
asio::awaitable<void> close_rendezvous(RelayRendezvous rendezvous);

// Everything a rendezvous consumes.
struct RendezvousInputs {
  Identity identity;  // served on the inner connection; its fingerprint gives the host id
  std::string token;  // sent with Register
  std::vector<asio::ip::udp::endpoint> relay_addrs;  // tried in order (connect_relay_any)
  Fingerprint relay_pin{};
  std::shared_ptr<std::atomic<bool>> approval_pending;  // set while the user's answer is awaited
  OneshotReceiver<bool> approval_rx;
  CancelReceiver cancel_rx;
  bool unattended_mode = false;  // true: no approval is asked
  // Called once the relay has accepted the registration (may be empty).
  std::function<void()> on_registered;
  // Called after approval_pending was set or cleared (may be empty).
  std::function<void()> on_approval_change;
  std::chrono::steady_clock::duration inner_accept_limit = INNER_ACCEPT_LIMIT;
  // How long each relay address but the last may take to answer.
  std::chrono::steady_clock::duration address_limit = RELAY_ADDRESS_LIMIT;
};

// Errors: the relay steps' own (connect_relay_any's for the connection),
// passed on unchanged, or one of the plain texts
// "iptal edildi (röleye bağlanırken)", "iptal (kayıt)", "iptal (bekleme)",
// "iptal (kabul)", "iptal (onay)", "bağlantı reddedildi" and "zaman aşımı
// (kabul)" when no inner connection came within `inner_accept_limit`.
asio::awaitable<Result<RelayRendezvous>> accept_via_relay(RendezvousInputs inputs);

// The next inner connection on `virtual_endpoint` ("zaman aşımı (kabul)"
// after `limit`), or none when the cancel came first.
asio::awaitable<std::optional<Result<Connection>>> accept_inner_connection(
    Endpoint& virtual_endpoint, CancelReceiver& cancel_rx,
    std::chrono::steady_clock::duration limit = INNER_ACCEPT_LIMIT);

// The user's answer: true, false, or none when its sender was dropped without
// one. The outer none means the cancel came first.
asio::awaitable<std::optional<std::optional<bool>>> await_approval(
    CancelReceiver& cancel_rx, OneshotReceiver<bool>& approval_rx);

}  // namespace vesk
