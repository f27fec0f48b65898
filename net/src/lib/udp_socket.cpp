#include "net/src/lib/udp_socket.h"

#include <asio/socket_base.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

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
    {
      std::lock_guard lock(inbox_->mutex);
      if (inbox_->size) {
        // The packet the last asynchronous receive brought in.
        const std::size_t n = std::min(*inbox_->size, buffer.size());
        std::memcpy(buffer.data(), inbox_->bytes.data(), n);
        inbox_->size.reset();
        return std::optional<ReceivedPacket>(ReceivedPacket{n, inbox_->from});
      }
    }
    for (;;) {
      ReceivedPacket packet;
      std::error_code ec;
      packet.size = socket_.receive_from(asio::buffer(buffer.data(), buffer.size()), packet.from, 0, ec);
      if (!ec) return std::optional<ReceivedPacket>(packet);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      // ICMP errors of an earlier send show up here; they are not fatal.
      if (!is_transient(ec)) return Error(ec.message());
    }
    // An asynchronous receive rather than a readiness wait: the reactor is
    // edge-triggered and a wait could miss a packet that landed just now.
    socket_.async_receive_from(asio::buffer(inbox_->bytes), inbox_->from,
                               [inbox = inbox_, wake = std::move(wake)](std::error_code ec, std::size_t n) {
                                 {
                                   std::lock_guard lock(inbox->mutex);
                                   if (!ec) inbox->size = n;
                                 }
                                 wake();
                               });
    return std::optional<ReceivedPacket>();
  }

  asio::ip::udp::endpoint local_address() const override { return local_; }

 private:
  struct Inbox {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(65'536);
    asio::ip::udp::endpoint from;
    std::optional<std::size_t> size;
  };

  static bool is_transient(const std::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable || ec == asio::error::message_size;
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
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
