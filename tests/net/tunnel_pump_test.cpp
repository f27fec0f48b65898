#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include <memory>
#include <optional>

#include "net/src/tunnel/tunnel_pump.h"
#include "net/src/tunnel/virtual_socket.h"
#include "tests/net/tunnel_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSession = 0x0102030405060708;
const Bytes kPrefix{1, 2, 3, 4, 5, 6, 7, 8};
const LogLine kTooLarge{spdlog::level::warn, "datagram MTU tavanını aştı (drop)"};
const LogLine kNoDatagrams{spdlog::level::err, "dış bağlantıda datagram desteği kapalı"};

Bytes prefixed(const Bytes& packet) {
  Bytes out = kPrefix;
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// The viewer's side of a tunnel: its socket and a pump on the relay link.
class TunnelPumpTest : public TunnelTest {
 protected:
  void start_pump(const Connection& relay) {
    TunnelQueues q = make_tunnel_queues();
    socket = std::make_shared<VirtualSocket>(std::move(q.socket_out), std::move(q.socket_in),
                                             VIEWER_TUNNEL_ADDR);
    pump = spawn(executor(), run_tunnel_pump(relay, kSession, std::move(q.pump_out),
                                             std::move(q.pump_in), HOST_TUNNEL_ADDR));
  }

  bool pump_ends() { return run(timeout(5s, pump.join())).has_value(); }

  void clear_handles() override {
    pump.abort();
    pump = {};  // its strand must go before the runtime
    socket.reset();
    link = {};
  }

  RelayLink link;
  std::shared_ptr<VirtualSocket> socket;
  TaskHandle<void> pump;
};

TEST_F(TunnelPumpTest, OutgoingPacketsGoBehindTheBigEndianSessionIdWhateverTheirDestination) {
  link = relay_link();
  start_pump(link.pump_side);
  const asio::ip::udp::endpoint elsewhere{asio::ip::make_address_v4("192.0.2.7"), 9};
  ASSERT_TRUE(socket->send_packet(pattern(1000, 1), elsewhere));
  ASSERT_TRUE(socket->send_packet(pattern(30, 2), HOST_TUNNEL_ADDR));
  for (const auto& packet : {pattern(1000, 1), pattern(30, 2)}) {
    auto got = relay_receive(link.relay_side);
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, prefixed(packet));
  }
  EXPECT_EQ(prefix_tunnel_datagram(0xA1B2C3D4E5F60718, Bytes{9}),
            (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 9}));
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(TunnelPumpTest, IncomingDatagramIsOneWholePacketFromThePeer) {
  link = relay_link();
  start_pump(link.pump_side);
  // Starts like a prefixed datagram; the relay has stripped the prefix, so
  // nothing is taken off.
  const Bytes datagram = prefixed(pattern(500, 3));
  ASSERT_EQ(link.relay_side.send_datagram(datagram), DatagramSend::Sent);
  Bytes buffer(1500);
  auto got = receive_waiting(*socket, buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + (*got)->size), datagram);
  EXPECT_EQ((*got)->from, HOST_TUNNEL_ADDR);
}

TEST_F(TunnelPumpTest, FloodNobodyReadsIsDroppedBeyondTheQueueAndThePumpGoesOn) {
  link = relay_link();
  start_pump(link.pump_side);
  constexpr std::size_t kFlood = TUNNEL_QUEUE_CAPACITY + 300;
  for (std::size_t i = 0; i < kFlood; ++i) {
    ASSERT_EQ(link.relay_side.send_datagram(pattern(100, static_cast<std::uint8_t>(i))),
              DatagramSend::Sent);
    // Paced, so the relay link itself loses none of them.
    if (i % 32 == 31) run(sleep(5ms));
  }
  run(sleep(300ms));
  Bytes buffer(1500);
  std::size_t queued = 0;
  for (;;) {
    auto got = socket->receive_packet(buffer, [] {});
    ASSERT_TRUE(got);
    if (!*got) break;
    ++queued;
  }
  EXPECT_EQ(queued, TUNNEL_QUEUE_CAPACITY);
  // Not silently: the first drop is logged with the count so far.
  EXPECT_EQ(
      log_lines(),
      (std::vector<LogLine>{{spdlog::level::warn, "tünel kuyruğu dolu (gelen): 1 paket atıldı"}}));
  // Still pumping once there is room again.
  ASSERT_EQ(link.relay_side.send_datagram(pattern(40, 9)), DatagramSend::Sent);
  auto got = receive_waiting(*socket, buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + (*got)->size), pattern(40, 9));
}

TEST_F(TunnelPumpTest, StartUpCheckWarnsWhenTheRelayLimitCannotCarryAFullInnerPacket) {
  struct Case {
    std::size_t limit;
    std::vector<LogLine> expected;
  };
  const Case cases[] = {
      // A full inner packet is 1,200 bytes; with the prefix it needs 1,208.
      {1157,
       {{spdlog::level::warn,
         "iç MTU (1200) + başlık, dış datagram tavanını (1157) aşıyor → TooLarge drop riski"}}},
      {1207,
       {{spdlog::level::warn,
         "iç MTU (1200) + başlık, dış datagram tavanını (1207) aşıyor → TooLarge drop riski"}}},
      {1208, {}},
      {1400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit);
    clear_handles();
    clear_log();
    // A datagram frame of n bytes carries n - 3 bytes of payload. The pump
    // starts at once, while path MTU discovery may still be raising the
    // limit from its first, smaller value.
    link = relay_link(relay_server_transport(c.limit + 3));
    start_pump(link.pump_side);
    // Once a packet went through, the check has run.
    ASSERT_TRUE(socket->send_packet(pattern(100, 4), HOST_TUNNEL_ADDR));
    auto got = relay_receive(link.relay_side);
    ASSERT_TRUE(got) << got.error().describe();
    // Below the warning line discovery has reached the peer's limit by now;
    // above it, discovery may still be on a smaller step, which is enough.
    if (c.expected.empty()) {
      EXPECT_GT(link.pump_side.max_datagram_size(), TUNNEL_INNER_MTU + TUNNEL_PREFIX_LEN - 1);
      EXPECT_LE(link.pump_side.max_datagram_size(), c.limit);
    } else {
      EXPECT_EQ(link.pump_side.max_datagram_size(), c.limit);
    }
    EXPECT_EQ(log_lines(), c.expected);
  }
}

TEST_F(TunnelPumpTest, PacketAboveTheRelayLimitIsDroppedWithAWarningAndThePumpGoesOn) {
  // One byte short of a full inner packet and its prefix: warned at start,
  // and then each full packet is dropped.
  link = relay_link(relay_server_transport(1210));
  start_pump(link.pump_side);
  ASSERT_TRUE(socket->send_packet(pattern(1200, 5), HOST_TUNNEL_ADDR));
  ASSERT_TRUE(socket->send_packet(pattern(100, 6), HOST_TUNNEL_ADDR));
  auto got = relay_receive(link.relay_side);
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_EQ(*got, prefixed(pattern(100, 6)));
  EXPECT_EQ(link.pump_side.max_datagram_size(), 1200 + TUNNEL_PREFIX_LEN - 1);
  EXPECT_EQ(
      log_lines(),
      (std::vector<LogLine>{
          {spdlog::level::warn,
           "iç MTU (1200) + başlık, dış datagram tavanını (1207) aşıyor → TooLarge drop riski"},
          kTooLarge}));
  EXPECT_FALSE(pump.is_finished());
}

TEST_F(TunnelPumpTest, RelayWithoutDatagramsEndsThePumpWithAnError) {
  link = relay_link(relay_server_transport(0));
  ASSERT_FALSE(link.pump_side.max_datagram_size());
  start_pump(link.pump_side);
  ASSERT_TRUE(socket->send_packet(pattern(100, 7), HOST_TUNNEL_ADDR));
  ASSERT_TRUE(pump_ends());
  EXPECT_EQ(log_lines(), std::vector<LogLine>{kNoDatagrams});
  auto sent = socket->send_packet(pattern(100, 7), HOST_TUNNEL_ADDR);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "sanal soket kanalı kapandı");
}

TEST_F(TunnelPumpTest, ClosedRelayConnectionEndsThePumpSilently) {
  link = relay_link();
  start_pump(link.pump_side);
  ASSERT_EQ(link.relay_side.send_datagram(pattern(60, 8)), DatagramSend::Sent);
  Bytes buffer(1500);
  auto first = receive_waiting(*socket, buffer);
  ASSERT_TRUE(first && *first);
  ASSERT_EQ(link.relay_side.send_datagram(pattern(70, 9)), DatagramSend::Sent);
  link.relay_side.close(0, "bitti");
  ASSERT_TRUE(pump_ends());
  EXPECT_TRUE(log_lines().empty());
  // What the pump had already delivered is still taken before the end shows.
  auto drained = receive_waiting(*socket, buffer);
  while (drained && *drained) drained = receive_waiting(*socket, buffer);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message(), "sanal soket kapandı");
}

TEST_F(TunnelPumpTest, PumpEndsWhenTheSocketIsGone) {
  link = relay_link();
  start_pump(link.pump_side);
  socket.reset();
  ASSERT_TRUE(pump_ends());
  EXPECT_FALSE(link.pump_side.close_reason()) << "the relay connection is the caller's to close";
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace vesk::test
