#pragma once

// Connecting to a host by its code through a relay: ask the relay for the
// host, build the tunnel, make the inner connection pinned to the host's code
// and run the same viewer session as a direct viewer.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "app/src/relay/cancel_race.h"
#include "app/src/viewer/viewer_media.h"
#include "app/src/viewer/viewer_state.h"
#include "base/channel.h"
#include "base/error.h"
#include "base/runtime.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_connection.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk {

// After the session, with the tunnel still up, before the final status.
inline constexpr std::chrono::milliseconds RELAY_VIEWER_END_PAUSE{600};

// Everything a relay viewer attempt needs; moved into its thread.
struct RelayViewerArgs {
  std::string relay_addr;  // "host:port", resolved by the thread
  Fingerprint relay_pin{};
  Fingerprint host_code{};  // the host's full device code: the inner connection's pin
  std::string token;
  std::string password;
  std::string device_name;
  CancelReceiver cancel_rx;  // watched until the inner connection stands
  ViewerShared shared;
  Receiver<InputEvent> input_rx;
  ViewerMedia media;
};

// Starts the attempt's thread and returns the handle at once; later failures
// show in `status`. The cancel signal (sent, or its sender dropped) ends the
// attempt while it is still being connected; after that only `stop` ends the
// session.
ViewerHandle start_relay_viewer(std::string relay_addr, Fingerprint relay_pin,
                                Fingerprint host_code, std::string token, std::string password,
                                std::string device_name, RepaintHandle repaint,
                                CancelReceiver cancel_rx,
                                ViewerMedia media = system_viewer_media());

// The thread's body: its own runtime running run_relay_viewer.
void relay_viewer_thread(RelayViewerArgs args);

// The attempt; reports only through `status` (and a repaint after each final
// or early value).
asio::awaitable<void> run_relay_viewer(RelayViewerArgs args);

// The inner connection through the relay and what it runs on.
struct RelayDial {
  Connection connection;      // inner, pinned to the host's code, handshake done
  Endpoint virtual_endpoint;  // client endpoint on the tunnel's virtual socket
  TaskHandle<void> pump;      // the tunnel pump task
};

// Asks the relay for a session with `host_id`, builds the viewer's tunnel
// and completes the inner handshake against `host_code`. Errors: those of
// request_session and of the virtual endpoint unchanged; every inner
// connection failure as "iç E2EE handshake (röle üzerinden)".
asio::awaitable<Result<RelayDial>> dial_via_relay(Connection relay, std::uint64_t host_id,
                                                  std::string token, Fingerprint host_code);

}  // namespace vesk
