#include "net/src/tunnel/tunnel_endpoints.h"

#include <chrono>
#include <utility>

#include "net/src/lib/tls_config.h"

namespace vesk {

std::shared_ptr<const TransportSettings> tunnel_transport_config() {
  using std::chrono::seconds;
  auto settings = std::make_shared<TransportSettings>();
  settings->path_mtu_discovery = false;
  settings->keep_alive = seconds(3);
  settings->idle_timeout = seconds(30);
  settings->stream_window = 400'000;
  settings->connection_window = 800'000;
  settings->datagram_rx_buffer = 524'288;
  settings->datagram_tx_buffer = 131'072;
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
