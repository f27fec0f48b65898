#pragma once

// A client socket for a half-open handshake flood: it lets only Retry packets
// in, so a client on it proves its address and then never hears the server's
// handshake, and the server holds a validated half-open connection.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "net/src/lib/datagram_socket.h"

namespace vesk::test {

class RetryOnlySocket final : public DatagramSocket {
 public:
  explicit RetryOnlySocket(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  Status send_packet(std::span<const std::uint8_t> packet,
                     const asio::ip::udp::endpoint& to) override {
    return inner_->send_packet(packet, to);
  }
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    for (;;) {
      auto got = inner_->receive_packet(buffer, wake);
      if (!got || !*got) return got;
      if ((*got)->size > 0 && (buffer[0] & 0xF0) == 0xF0) return got;  // long header, type Retry
    }
  }
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

 private:
  std::unique_ptr<DatagramSocket> inner_;
};

}  // namespace vesk::test
