#pragma once

// The packet I/O a QUIC endpoint runs on: a UDP socket, or the tunnel's
// virtual socket inside a relay connection. The endpoint calls send and
// receive from its own strand, one call at a time; `wake` may be called from
// any thread, also after the socket is gone.

#include <asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/error.h"

namespace vesk {

struct ReceivedPacket {
  std::size_t size = 0;  // bytes copied into the buffer (excess is cut off)
  asio::ip::udp::endpoint from;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Hands one packet to the path without waiting. A path that is momentarily
  // full drops the packet and reports success, as a lossy network would.
  virtual Status send_packet(std::span<const std::uint8_t> packet,
                             const asio::ip::udp::endpoint& to) = 0;

  // Takes one packet into `buffer` if one is ready. None means nothing is
  // ready yet: `wake` is then called once, later, when one may be. An error
  // means the socket is unusable for good.
  virtual Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                               std::function<void()> wake) = 0;

  virtual asio::ip::udp::endpoint local_address() const = 0;
};

}  // namespace vesk
