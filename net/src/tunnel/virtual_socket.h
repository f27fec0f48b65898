#pragma once

// The socket an inner QUIC endpoint runs on inside a relay connection. It
// hands packets to the tunnel pump through a bounded queue and takes the
// pump's packets from another; nothing in it waits.

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "net/src/lib/datagram_socket.h"

namespace vesk {

// Fixed addresses inside the tunnel; they never appear on a network.
// 10.0.0.2:1, the host's end:
inline const asio::ip::udp::endpoint HOST_TUNNEL_ADDR{asio::ip::address_v4(0x0A000002), 1};
// 10.0.0.1:1, the viewer's end:
inline const asio::ip::udp::endpoint VIEWER_TUNNEL_ADDR{asio::ip::address_v4(0x0A000001), 1};

// Packets waiting in either direction: room for a 1080p keyframe sent three
// times (about 1,200 full packets) with margin. A full queue drops, as a lossy
// path would, so a peer flooding through the relay cannot grow memory; every
// drop is counted and logged.
inline constexpr std::size_t TUNNEL_QUEUE_CAPACITY = 4096;

// One inner QUIC packet and its address (destination on the way out, source
// on the way in).
struct TunnelPacket {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint address;
};

// `tx` is the sending end of the queue to the pump, `rx` the receiving end of
// the queue from it (both made by make_tunnel_queues); the pump holds the
// other two ends.
class VirtualSocket final : public DatagramSocket {
 public:
  VirtualSocket(Sender<TunnelPacket> tx, Receiver<TunnelPacket> rx, asio::ip::udp::endpoint local)
      : tx_(std::move(tx)), rx_(std::move(rx)), local_(local) {}

  // Queues a copy for the pump. A full queue drops it with success (counted
  // and logged); once the pump has ended: "sanal soket kanalı kapandı" over a
  // broken pipe.
  Status send_packet(std::span<const std::uint8_t> packet,
                     const asio::ip::udp::endpoint& to) override;

  // One packet from the pump, cut to `buffer` (an empty buffer takes the
  // packet and reports 0 bytes). Once the pump has ended and the queue is
  // drained: "sanal soket kapandı" over a connection abort.
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override;

  asio::ip::udp::endpoint local_address() const override { return local_; }

  // Outgoing packets dropped on a full queue so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Sender<TunnelPacket> tx_;
  std::mutex rx_mutex_;  // only ever tried: no runtime thread waits on it
  Receiver<TunnelPacket> rx_;
  asio::ip::udp::endpoint local_;
  std::atomic<std::uint64_t> dropped_{0};
};

// Adds `count` dropped packets to `dropped`. Returns the new total when a log
// line is due (the first drop, and then about every 1024th), else 0.
std::uint64_t count_tunnel_drops(std::atomic<std::uint64_t>& dropped, std::uint64_t count = 1);

// Counts one packet dropped on a full tunnel queue and logs as due (WARN,
// "vesk_net::tunnel"), naming the queue's direction ("giden" or "gelen").
void note_tunnel_drop(std::atomic<std::uint64_t>& dropped, const char* direction);

// The two bounded queues (TUNNEL_QUEUE_CAPACITY each) between a socket and
// its pump.
struct TunnelQueues {
  Sender<TunnelPacket> socket_out;   // VirtualSocket tx
  Receiver<TunnelPacket> pump_out;   // run_tunnel_pump outgoing
  Sender<TunnelPacket> pump_in;      // run_tunnel_pump incoming
  Receiver<TunnelPacket> socket_in;  // VirtualSocket rx
};
TunnelQueues make_tunnel_queues();

}  // namespace vesk
