/*
 * Runs a viewer session against a host given by IP address and certificate pin. Starting it builds
 * the shared parts, hands one side to a detached thread and returns the handle at once. That
 * thread creates its own runtime, blocks on the coroutine that parses the address, connects and
 * runs the session, and then turns the outcome into the final status. Errors therefore reach the
 * user through the shared status, not a return value.
 */
#include "app/src/viewer/direct_viewer.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "app/src/viewer/viewer_session.h"
#include "base/runtime.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"

namespace vesk {

Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  const Error invalid(fmt::format("geçersiz adres: {}", text));
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // For "[::1]:7878" the "]:" is found at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // "::1:7878" would split at its last colon into "::1" and "7878"; the colon left in the host
    // gives it away.
    if (host.find(':') != std::string_view::npos) return invalid;  // IPv6 needs brackets
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports a value above 65535 as out of range, but it stops quietly at the first
  // non-digit, so the end pointer is compared as well to refuse "78x".
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return invalid;

  std::error_code parse_error;
  asio::ip::address ip;
  if (text.starts_with('[')) {
    ip = asio::ip::make_address_v6(std::string(host), parse_error);
  } else {
    ip = asio::ip::make_address_v4(std::string(host), parse_error);
  }
  if (parse_error) return invalid;
  return asio::ip::udp::endpoint(ip, port);
}

asio::awaitable<Status> run_direct_viewer(DirectViewerArgs args) {
  VESK_CO_TRY_ASSIGN(const auto remote, parse_socket_address(args.address));
  const auto executor = co_await asio::this_coro::executor;
  VESK_CO_TRY_ASSIGN(Endpoint endpoint,
                     client_endpoint(executor, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)));
  VESK_CO_TRY_ASSIGN(const ClientConfig config, client_config(args.pin));
  auto connecting = endpoint.connect(config, remote, "vesk");
  if (!connecting) co_return std::move(connecting).error().context("bağlantı başlatılamadı");
  // Starting the connection and completing it fail separately; a pin mismatch shows up only in
  // this second step.
  auto connection = co_await connecting->established();
  if (!connection) co_return std::move(connection).error().context("handshake/pin doğrulaması başarısız");
  Status ended = co_await run_viewer_session(std::move(connection).value(), std::move(args.password),
                                             std::move(args.device_name), args.shared, std::move(args.input_rx),
                                             std::move(args.media));
  // Gives the closing messages time to leave before `endpoint` is destroyed on return. The wait is
  // bounded, and its result does not alter the session's.
  co_await timeout(CLOSE_FLUSH_LIMIT, endpoint.closes_sent());
  co_return ended;
}

void direct_viewer_thread(DirectViewerArgs args) {
  // Copied first because `args` is moved into the coroutine below, while the final status and
  // repaint still need it.
  const ViewerShared shared = args.shared;
  auto runtime = Runtime::create();
  if (!runtime) {
    shared.status->set(ViewerStatus::failed(fmt::format("runtime: {}", runtime.error().message())));
    request_repaint(shared.repaint);
    return;
  }
  const Status result = (*runtime)->block_on(run_direct_viewer(std::move(args)));
  shared.status->set(result ? ViewerStatus::closed() : ViewerStatus::failed(result.error().message()));
  request_repaint(shared.repaint);
  // Dropping the runtime ends whatever tasks the session left behind.
}

ViewerHandle start_direct_viewer(std::string address, Fingerprint pin, std::string password,
                                 std::string device_name, RepaintHandle repaint, ViewerMedia media) {
  ViewerParts parts = make_viewer_parts(std::move(repaint));
  // Nothing joins this thread, so everything it uses is moved or copied into its arguments.
  std::thread(direct_viewer_thread,
              DirectViewerArgs{std::move(address), pin, std::move(password), std::move(device_name),
                               std::move(parts.shared), std::move(parts.input_rx), std::move(media)})
      .detach();
  return std::move(parts.handle);
}

}  // namespace vesk
