#include "net/src/tunnel/tunnel.h"

#include <memory>
#include <utility>

#include "base/channel.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "net/src/tunnel/tunnel_pump.h"
#include "net/src/tunnel/virtual_socket.h"

namespace vesk {
namespace {

template <typename MakeEndpoint>
Result<Tunnel> open_tunnel(const asio::any_io_executor& executor, const Connection& relay,
                           std::uint64_t session_id, const asio::ip::udp::endpoint& local,
                           const asio::ip::udp::endpoint& peer, MakeEndpoint make_endpoint) {
  TunnelQueues queues = make_tunnel_queues();
  auto socket = std::make_shared<VirtualSocket>(std::move(queues.socket_out),
                                                std::move(queues.socket_in), local);
  std::weak_ptr<const VirtualSocket> watched = socket;
  VESK_TRY_ASSIGN(auto endpoint, make_endpoint(std::move(socket)));
  auto pump = spawn(executor, run_tunnel_pump(relay, session_id, std::move(queues.pump_out),
                                              std::move(queues.pump_in), peer));
  return Tunnel{std::move(endpoint), std::move(pump), std::move(watched)};
}

}  // namespace

Result<Tunnel> open_host_tunnel(const asio::any_io_executor& executor, const Connection& relay,
                                std::uint64_t session_id, const Identity& identity) {
  return open_tunnel(executor, relay, session_id, HOST_TUNNEL_ADDR, VIEWER_TUNNEL_ADDR,
                     [&](std::shared_ptr<VirtualSocket> socket) {
                       return virtual_server_endpoint(executor, identity, std::move(socket));
                     });
}

Result<Tunnel> open_viewer_tunnel(const asio::any_io_executor& executor, const Connection& relay,
                                  std::uint64_t session_id) {
  return open_tunnel(executor, relay, session_id, VIEWER_TUNNEL_ADDR, HOST_TUNNEL_ADDR,
                     [&](std::shared_ptr<VirtualSocket> socket) {
                       return virtual_client_endpoint(executor, std::move(socket));
                     });
}

}  // namespace vesk
