#include "net/src/tunnel/tunnel_pump.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/runtime.h"

namespace vesk {
namespace {

// Largest relay datagram limit that cannot carry a full inner packet with its
// prefix.
constexpr std::size_t WARN_LIMIT = TUNNEL_INNER_MTU + TUNNEL_PREFIX_LEN - 1;

// Path MTU discovery on the relay connection raises its datagram limit
// within a round trip or so of the handshake; until then full inner packets
// do not fit. The pump holds its packets that long instead of dropping them.
constexpr std::chrono::milliseconds LIMIT_WAIT{1000};
constexpr std::chrono::milliseconds LIMIT_POLL{5};

asio::awaitable<void> check_relay_limit(const Connection& relay) {
  auto limit = relay.max_datagram_size();
  const auto deadline = std::chrono::steady_clock::now() + LIMIT_WAIT;
  while (limit && *limit <= WARN_LIMIT && std::chrono::steady_clock::now() < deadline) {
    co_await sleep(LIMIT_POLL);
    limit = relay.max_datagram_size();
  }
  if (limit && *limit <= WARN_LIMIT) {
    log::tunnel().warn(
        "iç MTU ({}) + başlık, dış datagram tavanını ({}) aşıyor → TooLarge drop riski",
        TUNNEL_INNER_MTU, *limit);
  }
}

// Sheds tunnel datagrams that have waited in the relay connection's send
// queue longer than TUNNEL_QUEUE_DELAY_LIMIT, as a router's short buffer
// would, so the inner connection sees a slow relay path as loss and delay
// rather than seconds of queue it cannot see. Logs as due.
void shed_stale(Connection& relay, std::atomic<std::uint64_t>& shed_total) {
  if (relay.stats().send_queue_age <= TUNNEL_QUEUE_DELAY_LIMIT) return;
  const std::size_t shed = relay.shed_datagrams(TUNNEL_QUEUE_DELAY_LIMIT).size();
  if (shed == 0) return;
  if (const std::uint64_t total = count_tunnel_drops(shed_total, shed)) {
    log::tunnel().warn("röle yolu tıkalı: {} ms'den uzun bekleyen {} paket atıldı",
                       TUNNEL_QUEUE_DELAY_LIMIT.count(), total);
  }
}

asio::awaitable<void> pump_outgoing(Connection relay, std::uint64_t session_id,
                                    Receiver<TunnelPacket>& outgoing) {
  std::atomic<std::uint64_t> shed{0};
  // Every datagram its own group, so any stale one can go alone.
  std::uint64_t group = 0;
  for (;;) {
    auto next = co_await outgoing.receive();
    if (!next) co_return;  // every VirtualSocket handle is gone
    shed_stale(relay, shed);
    // The destination is always the one peer on the other side of the relay.
    const auto datagram = prefix_tunnel_datagram(session_id, next->bytes);
    switch (relay.send_datagram(datagram, ++group)) {
      case DatagramSend::Sent:
        break;
      case DatagramSend::TooLarge:
        log::tunnel().warn("datagram MTU tavanını aştı (drop)");
        break;
      case DatagramSend::Unsupported:
        log::tunnel().error("dış bağlantıda datagram desteği kapalı");
        co_return;
      case DatagramSend::ConnectionLost:
        co_return;
    }
  }
}

asio::awaitable<void> pump_incoming(Connection relay, Sender<TunnelPacket>& incoming,
                                    asio::ip::udp::endpoint peer) {
  std::atomic<std::uint64_t> dropped{0};
  for (;;) {
    auto datagram = co_await relay.read_datagram();
    if (!datagram) co_return;  // relay connection closed or lost
    // Taken whole and unchecked: the relay has already removed the prefix.
    // A full queue drops it; the inner connection's loss recovery resends.
    switch (incoming.try_send(TunnelPacket{std::move(datagram).value(), peer})) {
      case TrySend::Sent:
        break;
      case TrySend::Full:
        note_tunnel_drop(dropped, "gelen");
        break;
      case TrySend::Closed:
        co_return;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> prefix_tunnel_datagram(std::uint64_t session_id,
                                                 std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> datagram(TUNNEL_PREFIX_LEN + packet.size());
  for (std::size_t i = 0; i < TUNNEL_PREFIX_LEN; ++i) {
    datagram[i] = static_cast<std::uint8_t>(session_id >> (8 * (TUNNEL_PREFIX_LEN - 1 - i)));
  }
  std::copy(packet.begin(), packet.end(), datagram.begin() + TUNNEL_PREFIX_LEN);
  return datagram;
}

asio::awaitable<void> run_tunnel_pump(Connection relay, std::uint64_t session_id,
                                      Receiver<TunnelPacket> outgoing,
                                      Sender<TunnelPacket> incoming, asio::ip::udp::endpoint peer) {
  co_await check_relay_limit(relay);
  // Two loops raced: whichever direction ends first ends the pump, and the
  // other one is cancelled while it waits, so no packet is taken and lost.
  auto ended = co_await first_of(pump_outgoing(relay, session_id, outgoing),
                                 pump_incoming(relay, incoming, peer));
  (void)ended;
  // The queue ends and the relay handle go with this frame.
}

}  // namespace vesk
