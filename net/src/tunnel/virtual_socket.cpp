#include "net/src/tunnel/virtual_socket.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/log.h"

namespace vesk {

TunnelQueues make_tunnel_queues() {
  auto [socket_out, pump_out] = bounded_channel<TunnelPacket>(TUNNEL_QUEUE_CAPACITY);
  auto [pump_in, socket_in] = bounded_channel<TunnelPacket>(TUNNEL_QUEUE_CAPACITY);
  return {std::move(socket_out), std::move(pump_out), std::move(pump_in), std::move(socket_in)};
}

void note_tunnel_drop(std::atomic<std::uint64_t>& dropped, const char* direction) {
  const std::uint64_t count = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count % 1024 == 1) {
    log::tunnel().warn("tünel kuyruğu dolu ({}): {} paket atıldı", direction, count);
  }
}

Status VirtualSocket::send_packet(std::span<const std::uint8_t> packet,
                                  const asio::ip::udp::endpoint& to) {
  TunnelPacket queued{{packet.begin(), packet.end()}, to};
  switch (tx_.try_send(std::move(queued))) {
    case TrySend::Sent:
      return ok_status();
    case TrySend::Full:  // dropped; the inner connection's loss recovery resends
      note_tunnel_drop(dropped_, "giden");
      return ok_status();
    case TrySend::Closed:
      break;
  }
  return Error(std::make_error_code(std::errc::broken_pipe).message())
      .context("sanal soket kanalı kapandı");
}

Result<std::optional<ReceivedPacket>> VirtualSocket::receive_packet(std::span<std::uint8_t> buffer,
                                                                    std::function<void()> wake) {
  std::unique_lock lock(rx_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    wake();
    return std::optional<ReceivedPacket>();
  }
  std::optional<TunnelPacket> packet;
  switch (rx_.try_receive_or_wake(packet, std::move(wake))) {
    case TryReceive::Received:
      break;
    case TryReceive::Empty:
      return std::optional<ReceivedPacket>();
    case TryReceive::Closed:
      return Error(std::make_error_code(std::errc::connection_aborted).message())
          .context("sanal soket kapandı");
  }
  const std::size_t n = std::min(buffer.size(), packet->bytes.size());
  if (n > 0) std::memcpy(buffer.data(), packet->bytes.data(), n);
  return std::optional<ReceivedPacket>(ReceivedPacket{n, packet->address});
}

}  // namespace vesk
