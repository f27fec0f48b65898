#pragma once

// The QUIC transport values the program chooses; an unset field keeps the QUIC
// stack's default.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace vesk {

enum class CongestionControl {
  Cubic,  // loss-based: fills the path's buffer until it drops
  Bbr,    // paces at the bottleneck rate it measures, keeping the buffer short
};

struct TransportSettings {
  std::optional<std::chrono::milliseconds> keep_alive;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::uint64_t> stream_window;
  std::optional<std::uint64_t> connection_window;
  // Room for received datagrams not yet read (oldest dropped on overflow);
  // also the largest datagram frame the peer may send. Unset or 0: no datagrams.
  std::optional<std::uint64_t> datagram_rx_buffer;
  // Room for datagrams waiting to be sent (oldest dropped on overflow).
  std::optional<std::uint64_t> datagram_tx_buffer;
  std::optional<bool> path_mtu_discovery;
  std::optional<CongestionControl> congestion_control;

  bool operator==(const TransportSettings&) const = default;
};

// A live peer is heard at least this often, even on a still screen: the host
// takes a silence longer than two of these and a long round trip (one lost)
// as a lost viewer and lets go of what it holds. Not much shorter:
// keep-alives sent into a short outage delay the recovery after it.
inline constexpr std::chrono::milliseconds SESSION_KEEP_ALIVE{2000};

// Every direct connection runs with these values.
std::shared_ptr<const TransportSettings> session_transport_config();

}  // namespace vesk
