/*
 * Runs the viewer's side of a relayed session on a thread of its own. start_relay_viewer splits
 * the shared parts between the window's handle and the thread, whose runtime blocks on
 * run_relay_viewer. That coroutine reaches the relay, has dial_via_relay build the tunnel and the
 * inner connection, and then runs the session over the latter. Failures reach the window through
 * the shared status, followed by a repaint request. Teardown works from the inside out, because
 * the inner close has to pass through the relay connection.
 */
#include "app/src/relay/relay_viewer.h"

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/relay/relay_close.h"
#include "app/src/relay/relay_reach.h"
#include "app/src/relay/resolve_addr.h"
#include "app/src/viewer/viewer_session.h"
#include "net/src/lib/tls_config.h"
#include "net/src/tunnel/tunnel.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "net/src/tunnel/virtual_socket.h"
#include "relay/src/lib/relay_client.h"
#include "relay/src/lib/relay_message.h"

namespace vesk {
namespace {

// The status is set before the repaint is requested, so the new frame can already show the
// failure.
void show_failure(const ViewerShared& shared, std::string text) {
  shared.status->set(ViewerStatus::failed(std::move(text)));
  request_repaint(shared.repaint);
}

// The inner connection to the host's end of the tunnel, pinned to its code.
asio::awaitable<Result<Connection>> connect_inner(Endpoint& virtual_endpoint,
                                                  const Fingerprint& host_code) {
  auto config = client_config(host_code);
  if (!config) co_return std::move(config).error();
  // Has to be in place before connect is called with this config. The connection runs over the
  // tunnel's virtual socket, so it uses the tunnel's transport settings.
  config->transport = tunnel_transport_config();
  auto connecting = virtual_endpoint.connect(*config, HOST_TUNNEL_ADDR, SERVER_NAME);
  if (!connecting) co_return std::move(connecting).error().context("sanal bağlantı başlatılamadı");
  auto established = co_await connecting->established();
  if (!established) co_return std::move(established).error().context("iç handshake/pin başarısız");
  co_return established;
}

}  // namespace

// Leaves the relay connection open on success and failure alike; closing it is up to the caller,
// which keeps its own Connection. On success the tunnel's endpoint and pump move into the
// RelayDial, because the inner connection needs both for as long as it is used.
asio::awaitable<Result<RelayDial>> dial_via_relay(Connection relay, std::uint64_t host_id,
                                                  std::string token, Fingerprint host_code) {
  const auto executor = co_await asio::this_coro::executor;
  // Awaitables are made before the co_await: GCC 12 may destroy temporaries
  // of a co_await expression twice.
  auto requesting = request_session(relay, host_id, std::move(token));
  auto requested = co_await std::move(requesting);
  if (!requested) co_return std::move(requested).error();
  auto tunnel = open_viewer_tunnel(executor, relay, requested.value());
  if (!tunnel) co_return std::move(tunnel).error();
  auto inner = co_await connect_inner(tunnel->endpoint, host_code);
  if (!inner) {
    // The host learns of the failure from the close packet.
    co_await flush_tunnel(tunnel->endpoint);
    // Comes after the flush because the pump is what carries the close packet out to the relay
    // connection.
    tunnel->pump.abort();
    tunnel->endpoint = Endpoint();
    co_return std::move(inner).error().context("iç E2EE handshake (röle üzerinden)");
  }
  co_return RelayDial{std::move(inner).value(), std::move(tunnel->endpoint),
                      std::move(tunnel->pump)};
}

asio::awaitable<void> run_relay_viewer(RelayViewerArgs args) {
  const ViewerShared shared = args.shared;
  // This lookup is not raced against the cancel; the race starts with connect_relay_any.
  std::vector<asio::ip::udp::endpoint> relay = resolve_relay_addrs(args.relay_addr);
  if (relay.empty()) {
    show_failure(shared, fmt::format("röle adresi çözülemedi: {}", args.relay_addr));
    co_return;
  }
  const std::uint64_t host_id = host_id_from_fingerprint(args.host_code);

  // The receiver is lent by reference, so the same cancel signal can still stop the dialling
  // further down.
  auto connecting = connect_relay_any(std::move(relay), args.relay_pin, args.cancel_rx);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    show_failure(shared, "iptal edildi (röleye bağlanırken)");
    co_return;
  }
  if (!*connected) {
    show_failure(shared, connected->error().message());
    co_return;
  }
  Endpoint relay_endpoint = std::move((*connected)->endpoint);
  Connection relay_connection = std::move((*connected)->connection);

  auto dialling = dial_via_relay(relay_connection, host_id, args.token, args.host_code);
  // One race covers the session request, the tunnel and the inner handshake, so a cancel during
  // any of them ends in the same branch. The relay connection was set up outside the race and is
  // closed here.
  auto dialled = co_await unless_cancelled(std::move(dialling), args.cancel_rx);
  if (!dialled) {
    co_await close_relay(relay_connection, relay_endpoint, "iptal");
    show_failure(shared, "iptal edildi (tünel kurulurken)");
    co_return;
  }
  if (!*dialled) {
    show_failure(shared, dialled->error().message());
    co_await close_relay(relay_connection, relay_endpoint, "");
    co_return;
  }
  RelayDial dial = std::move(*dialled).value();
  // From here only `stop` ends the session.
  args.cancel_rx = CancelReceiver();

  auto session =
      run_viewer_session(dial.connection, std::move(args.password), std::move(args.device_name),
                         shared, std::move(args.input_rx), std::move(args.media));
  const Status ended = co_await std::move(session);
  // The tunnel stays up so the session's close gets through.
  co_await sleep(RELAY_VIEWER_END_PAUSE);
  dial.connection.close(0, "");
  co_await flush_tunnel(dial.virtual_endpoint);
  // Lets go of the tunnel's endpoint and pump handle before the relay connection they run over is
  // closed.
  dial = RelayDial();
  co_await close_relay(relay_connection, relay_endpoint, "");
  // Published after the teardown, so a window that sees the session as ended does so once the
  // relay close has been carried out. A session error keeps its text as a failure; an end without
  // one shows as closed.
  shared.status->set(ended ? ViewerStatus::closed()
                           : ViewerStatus::failed(ended.error().message()));
  request_repaint(shared.repaint);
}

// The thread is detached and nobody receives a return value, so a runtime that cannot be created
// is reported through the status alone.
void relay_viewer_thread(RelayViewerArgs args) {
  const ViewerShared shared = args.shared;
  auto runtime = Runtime::create();
  if (!runtime) {
    show_failure(shared, fmt::format("runtime: {}", runtime.error().message()));
    return;
  }
  (*runtime)->block_on(run_relay_viewer(std::move(args)));
  // Dropping the runtime ends whatever tasks the attempt left behind.
}

// The caller gets the handle, while the thread gets the shared state and the receiving end of the
// input. The thread owns its arguments by value and is never joined, so it does not depend on the
// caller's variables and may still be running after this returns.
ViewerHandle start_relay_viewer(std::string relay_addr, Fingerprint relay_pin,
                                Fingerprint host_code, std::string token, std::string password,
                                std::string device_name, RepaintHandle repaint,
                                CancelReceiver cancel_rx, ViewerMedia media) {
  ViewerParts parts = make_viewer_parts(std::move(repaint));
  std::thread(relay_viewer_thread,
              RelayViewerArgs{std::move(relay_addr), relay_pin, host_code, std::move(token),
                              std::move(password), std::move(device_name), std::move(cancel_rx),
                              std::move(parts.shared), std::move(parts.input_rx), std::move(media)})
      .detach();
  return std::move(parts.handle);
}

}  // namespace vesk
