#include "net/src/lib/udp_socket.h"

#include <asio/socket_base.hpp>

namespace vesk {
namespace {

class UdpSocket final : public DatagramSocket {
 public:
  UdpSocket(asio::ip::udp::socket socket, asio::ip::udp::endpoint local)
      : socket_(std::move(socket)), local_(local) {}

  Status send_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to) override {
    std::error_code ec;
    socket_.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ec);
    // A full send buffer or an unreachable peer loses the packet, as the
    // network itself would; QUIC recovers what matters.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again &&
        ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
        ec != asio::error::network_unreachable && ec != asio::error::no_buffer_space &&
        ec != asio::error::message_size) {
      return Error(ec.message());
    }
    return ok_status();
  }

  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    for (;;) {
      ReceivedPacket packet;
      std::error_code ec;
      packet.size = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), packet.from, 0, ec);
      if (!ec) return std::optional<ReceivedPacket>(packet);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // ICMP errors of an earlier send show up here; they are not fatal.
      if (ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
          ec == asio::error::network_unreachable || ec == asio::error::message_size) {
        continue;
      }
      return Error(ec.message());
    }
    socket_.async_wait(asio::ip::udp::socket::wait_read,
                       [wake = std::move(wake)](std::error_code) { wake(); });
    return std::optional<ReceivedPacket>();
  }

  asio::ip::udp::endpoint local_address() const override { return local_; }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
};

}  // namespace

Result<std::unique_ptr<DatagramSocket>> bind_udp_socket(const asio::any_io_executor& executor,
                                                        const asio::ip::udp::endpoint& local) {
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return Error(ec.message());
  // Room for bursts of video datagrams between two turns of the endpoint.
  socket.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  socket.set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  auto bound = socket.local_endpoint(ec);
  if (ec) return Error(ec.message());
  return std::unique_ptr<DatagramSocket>(new UdpSocket(std::move(socket), bound));
}

}  // namespace vesk
