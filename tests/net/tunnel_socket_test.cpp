/*
 * Exercises VirtualSocket without a running pump: the test holds the far ends of the socket's two
 * queues and plays the pump itself. What send_packet accepts comes out of pump_out, and what is
 * put into pump_in comes back from receive_packet. The outgoing queue is bounded and drops on
 * overflow, the incoming one is unbounded. Destroying both ends stands for the pump ending, which
 * fails sends at once but lets packets already queued be received first. A receive on an empty
 * queue succeeds without a packet and leaves a wake-up behind.
 */
#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <system_error>

#include "net/src/tunnel/virtual_socket.h"
#include "tests/net/tunnel_fixture.h"

namespace vesk::test {
namespace {

// Differs from both tunnel addresses, so a send that replaced the caller's destination with a
// fixed one would be caught.
const asio::ip::udp::endpoint kElsewhere{asio::ip::make_address_v4("192.0.2.7"), 9};

// A socket with the pump's two queue ends in the test's hands.
struct SocketAndPumpEnds {
  SocketAndPumpEnds() {
    auto [tx, out] = bounded_channel<TunnelPacket>(TUNNEL_QUEUE_CAPACITY);
    auto [in, rx] = unbounded_channel<TunnelPacket>();
    socket = std::make_shared<VirtualSocket>(std::move(tx), std::move(rx), HOST_TUNNEL_ADDR);
    pump_out = std::move(out);
    pump_in = std::move(in);
  }

  // What the pump would see when it ends.
  void end_pump() {
    // Assigning default-made ends destroys the held ones, which closes both channels while the
    // socket lives on.
    pump_out = {};
    pump_in = {};
  }

  std::shared_ptr<VirtualSocket> socket;
  Receiver<TunnelPacket> pump_out;
  Sender<TunnelPacket> pump_in;
};

// Takes one packet without waiting. The status is dropped, so an empty queue and a closed one both
// give nullopt.
std::optional<TunnelPacket> take(Receiver<TunnelPacket>& r) {
  std::optional<TunnelPacket> out;
  (void)r.try_receive(out);
  return out;
}

TEST(VirtualSocketTest, TunnelAddressesAreFixed) {
  EXPECT_EQ(HOST_TUNNEL_ADDR, asio::ip::udp::endpoint(asio::ip::make_address_v4("10.0.0.2"), 1));
  EXPECT_EQ(VIEWER_TUNNEL_ADDR, asio::ip::udp::endpoint(asio::ip::make_address_v4("10.0.0.1"), 1));
  SocketAndPumpEnds t;
  EXPECT_EQ(t.socket->local_address(), HOST_TUNNEL_ADDR);
}

TEST(VirtualSocketTest, SendQueuesACopyWithItsDestination) {
  SocketAndPumpEnds t;
  Bytes packet = pattern(300, 1);
  ASSERT_TRUE(t.socket->send_packet(packet, kElsewhere));
  packet[0] ^= 0xff;  // the queued copy is the socket's own
  auto queued = take(t.pump_out);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->bytes, pattern(300, 1));
  EXPECT_EQ(queued->address, kElsewhere);
}

TEST(VirtualSocketTest, PacketBeyondAFullQueueIsDroppedWithSuccess) {
  SocketAndPumpEnds t;
  // The bound is inclusive, so this sends one packet more than the queue holds, and that last send
  // must report success too.
  for (std::size_t i = 0; i <= TUNNEL_QUEUE_CAPACITY; ++i) {
    // The index goes into the first two bytes, high byte first: 258 becomes 1, 2 and is read back
    // below as 1 << 8 | 2.
    const Bytes packet{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0xAA};
    ASSERT_TRUE(t.socket->send_packet(packet, VIEWER_TUNNEL_ADDR)) << "packet " << i;
  }
  // Finding the indices from 0 upwards in order shows that the newest packet was dropped and not
  // the oldest.
  for (std::size_t i = 0; i < TUNNEL_QUEUE_CAPACITY; ++i) {
    auto queued = take(t.pump_out);
    ASSERT_TRUE(queued) << "packet " << i;
    ASSERT_EQ(std::size_t{queued->bytes[0]} << 8 | queued->bytes[1], i);
  }
  EXPECT_FALSE(take(t.pump_out)) << "the packet beyond the queue must be gone";
  EXPECT_EQ(t.socket->dropped(), 1u);
  // Room again: the next send is queued.
  ASSERT_TRUE(t.socket->send_packet(Bytes{7}, VIEWER_TUNNEL_ADDR));
  EXPECT_TRUE(take(t.pump_out));
}

TEST(VirtualSocketTest, AfterThePumpEndedSendFailsAndReceiveDrainsThenFails) {
  SocketAndPumpEnds t;
  ASSERT_EQ(t.pump_in.try_send({pattern(40, 1), VIEWER_TUNNEL_ADDR}), TrySend::Sent);
  ASSERT_EQ(t.pump_in.try_send({pattern(50, 2), VIEWER_TUNNEL_ADDR}), TrySend::Sent);
  t.end_pump();

  // The outgoing queue is empty here, so this failure comes from the lost receiver; a full queue
  // would have reported success.
  auto sent = t.socket->send_packet(pattern(10, 3), VIEWER_TUNNEL_ADDR);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sanal soket kanalı kapandı");
  EXPECT_EQ(sent.error().root_cause(), std::make_error_code(std::errc::broken_pipe).message());

  Bytes buffer(1500);
  for (const auto& expected : {pattern(40, 1), pattern(50, 2)}) {
    auto got = t.socket->receive_packet(buffer, [] {});
    // Two layers: the outer result tells success from a closed socket, the inner optional a packet
    // from an empty queue.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + (*got)->size), expected);
  }
  auto closed = t.socket->receive_packet(buffer, [] {});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sanal soket kapandı");
  EXPECT_EQ(closed.error().root_cause(),
            std::make_error_code(std::errc::connection_aborted).message());
}

TEST(VirtualSocketTest, ReceiveCutsThePacketToTheBuffer) {
  struct Case {
    std::size_t buffer;
    std::size_t packet;
    std::size_t delivered;
  };
  for (const Case c :
       {Case{100, 150, 100}, Case{0, 150, 0}, Case{1500, 150, 150}, Case{150, 150, 150}}) {
    SCOPED_TRACE(testing::Message() << "buffer " << c.buffer << ", packet " << c.packet);
    SocketAndPumpEnds t;
    ASSERT_EQ(t.pump_in.try_send({pattern(c.packet, 5), VIEWER_TUNNEL_ADDR}), TrySend::Sent);
    // A one-byte packet behind the first shows where the next receive starts: with a 100-byte
    // buffer and 150 bytes queued, the remaining 50 must not come back as a packet.
    ASSERT_EQ(t.pump_in.try_send({Bytes{0x42}, VIEWER_TUNNEL_ADDR}), TrySend::Sent);
    Bytes buffer(c.buffer);
    auto got = t.socket->receive_packet(buffer, [] {});
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size, c.delivered);
    EXPECT_EQ((*got)->from, VIEWER_TUNNEL_ADDR);
    const Bytes whole = pattern(c.packet, 5);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + (*got)->size),
              Bytes(whole.begin(), whole.begin() + c.delivered));
    // The packet was consumed whatever was delivered of it.
    Bytes next(16);
    auto second = t.socket->receive_packet(next, [] {});
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->size, 1u);
    EXPECT_EQ(next[0], 0x42);
  }
}

TEST(VirtualSocketTest, EmptyQueueWakesTheReceiverOnArrivalAndOnPumpEnd) {
  SocketAndPumpEnds t;
  Bytes buffer(1500);
  auto woken = std::make_shared<std::atomic<bool>>(false);
  auto wake = [woken] { woken->store(true); };

  auto nothing = t.socket->receive_packet(buffer, wake);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(woken->load());
  ASSERT_EQ(t.pump_in.try_send({pattern(20, 9), VIEWER_TUNNEL_ADDR}), TrySend::Sent);
  // Checked with no wait, so the wake-up must have run by the time try_send returns.
  EXPECT_TRUE(woken->load());
  auto got = t.socket->receive_packet(buffer, wake);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 20u);

  woken->store(false);
  // The queue was emptied above, so this call registers a wake-up again, this time for the pump's
  // end to trigger.
  nothing = t.socket->receive_packet(buffer, wake);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  t.end_pump();
  EXPECT_TRUE(woken->load());
  EXPECT_FALSE(t.socket->receive_packet(buffer, wake));
}

TEST(VirtualSocketTest, WakeUpOfAGoneSocketIsHarmless) {
  auto woken = std::make_shared<std::atomic<bool>>(false);
  SocketAndPumpEnds t;
  Bytes buffer(64);
  auto nothing = t.socket->receive_packet(buffer, [woken] { woken->store(true); });
  ASSERT_TRUE(nothing);
  t.socket.reset();
  // The socket took its wake-up with it: the pump's delivery finds the queue closed.
  EXPECT_EQ(t.pump_in.try_send({pattern(20, 9), VIEWER_TUNNEL_ADDR}), TrySend::Closed);
  EXPECT_FALSE(woken->load());
}

}  // namespace
}  // namespace vesk::test
