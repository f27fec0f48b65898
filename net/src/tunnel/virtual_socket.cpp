/*
 * Backs an inner QUIC endpoint's socket with two bounded queues in place of a network. Sending
 * copies a packet into one queue and receiving takes one from the other, and neither waits for the
 * pump at the far ends. A full queue counts as a lost packet, a closed one as an error.
 */
#include "net/src/tunnel/virtual_socket.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/log.h"

namespace vesk {

TunnelQueues make_tunnel_queues() {
  // Both senders share one type, as do both receivers, so swapping the two directions here would
  // still compile; the return order has to match the fields of TunnelQueues.
  auto [socket_out, pump_out] = bounded_channel<TunnelPacket>(TUNNEL_QUEUE_CAPACITY);
  auto [pump_in, socket_in] = bounded_channel<TunnelPacket>(TUNNEL_QUEUE_CAPACITY);
  return {std::move(socket_out), std::move(pump_out), std::move(pump_in), std::move(socket_in)};
}

std::uint64_t count_tunnel_drops(std::atomic<std::uint64_t>& dropped, std::uint64_t count) {
  const std::uint64_t before = dropped.fetch_add(count, std::memory_order_relaxed);
  const std::uint64_t after = before + count;
  // Numbers the blocks of 1024 drops: 0 gives 0, 1 to 1024 give 1, 1025 gives 2. A line is due
  // when the count enters a new block, so single drops report at 1, 1025 and 2049. fetch_add gives
  // concurrent callers separate ranges, so just one of them sees each crossing.
  const auto step = [](std::uint64_t n) { return n == 0 ? 0 : (n - 1) / 1024 + 1; };
  return step(after) != step(before) ? after : 0;
}

void note_tunnel_drop(std::atomic<std::uint64_t>& dropped, const char* direction) {
  if (const std::uint64_t total = count_tunnel_drops(dropped)) {
    log::tunnel().warn("tünel kuyruğu dolu ({}): {} paket atıldı", direction, total);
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
  // Another thread is receiving right now. Calling `wake` before reporting no packet makes the
  // caller try again, where a silent return could leave it asleep with packets queued.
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
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0) std::memcpy(buffer.data(), packet->bytes.data(), n);
  return std::optional<ReceivedPacket>(ReceivedPacket{n, packet->address});
}

}  // namespace vesk
