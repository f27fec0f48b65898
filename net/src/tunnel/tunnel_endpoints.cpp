#include "net/src/tunnel/tunnel_endpoints.h"

#include <chrono>
#include <utility>

#include "net/src/lib/tls_config.h"

namespace vesk {

std::shared_ptr<const TransportSettings> tunnel_transport_config() {
  // The session's sizing: the inner connection carries the same video, and a
  // smaller datagram queue sheds most of a 1080p keyframe burst.
  auto settings = std::make_shared<TransportSettings>(*session_transport_config());
  settings->path_mtu_discovery = false;
  // The relay hands a burst over as fast as its own link takes it, faster
  // than a direct path would: room for a keyframe sent three times.
  settings->datagram_rx_buffer = 2'097'152;
  // The relay connection's buffers are out of this connection's sight, so a
  // loss-based window would grow until the relay path drops. Paced at the
  // rate it measures, the inner connection keeps the backlog in its own send
  // queue, where the video sender and rate control see it.
  settings->congestion_control = CongestionControl::Bbr;
  return settings;
}

Result<Endpoint> virtual_client_endpoint(const asio::any_io_executor& executor,
                                         std::shared_ptr<VirtualSocket> socket) {
  return client_endpoint_on(executor, std::move(socket)).context("sanal istemci endpoint");
}

Result<Endpoint> virtual_server_endpoint(const asio::any_io_executor& executor,
                                         const Identity& identity,
                                         std::shared_ptr<VirtualSocket> socket) {
  VESK_TRY_ASSIGN(auto config, server_config(identity));
  config.transport = tunnel_transport_config();
  return server_endpoint_on(executor, std::move(config), std::move(socket))
      .context("sanal sunucu endpoint");
}

}  // namespace vesk
