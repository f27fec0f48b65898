// Packets arriving from the relay, as the tunnel pump queues them, read by the
// host's inner QUIC endpoint through its virtual socket. The input is a
// sequence of records (fuzz/records.h), one packet each; seeds hold a real
// viewer's first flight.
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "fuzz/records.h"
#include "net/src/lib/identity.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "net/src/tunnel/virtual_socket.h"

namespace {

constexpr std::size_t kMaxPackets = 8;

const vesk::Identity& host_identity() {
  static const vesk::Identity identity = [] {
    auto made = vesk::generate_identity();
    if (!made) std::abort();
    return std::move(made).value();
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& identity = host_identity();
  asio::io_context io;
  {
    auto queues = vesk::make_tunnel_queues();
    auto& pump_out = queues.pump_out;
    auto& pump_in = queues.pump_in;
    auto socket = std::make_shared<vesk::VirtualSocket>(std::move(queues.socket_out),
                                                        std::move(queues.socket_in), vesk::HOST_TUNNEL_ADDR);
    auto endpoint = vesk::virtual_server_endpoint(io.get_executor(), identity, std::move(socket));
    if (!endpoint) std::abort();

    auto packets = vesk::fuzz::split_records({data, size});
    // Each new connection costs a handshake: a few packets per input keep runs quick.
    if (packets.size() > kMaxPackets) packets.resize(kMaxPackets);
    for (auto packet : packets) {
      if (pump_in.try_send(vesk::TunnelPacket{{packet.begin(), packet.end()},
                                              vesk::VIEWER_TUNNEL_ADDR}) != vesk::TrySend::Sent)
        std::abort();
      io.restart();
      io.poll();
      // What the endpoint answers goes nowhere, as over a relay that lost it.
      std::optional<vesk::TunnelPacket> answer;
      while (pump_out.try_receive(answer) == vesk::TryReceive::Received) answer.reset();
    }
    io.restart();
    io.poll();
  }
  // The endpoint's handle is gone: let it stop before its context goes.
  io.restart();
  io.poll();
  return 0;
}
