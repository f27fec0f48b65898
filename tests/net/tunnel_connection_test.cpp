/*
 * Runs a QUIC connection inside the tunnel from end to end, with the test playing the relay. An
 * inner packet leaves one endpoint through its virtual socket, gets the session prefix from the
 * pump, crosses a loopback link, and is stripped and passed on by a forwarding coroutine to the
 * other link, whose pump hands it to the other endpoint. The relay must be started before the
 * tunnels are opened, since they are built on its links. Forwarders, tunnels and links all live on
 * the fixture's runtime and must be released before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "net/src/tunnel/tunnel.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "net/src/tunnel/tunnel_pump.h"
#include "net/src/tunnel/virtual_socket.h"
#include "tests/net/tunnel_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// The upper half is zero, so the big-endian prefix on the wire is 00 00 00 00 DE AD BE EF.
constexpr std::uint64_t kSession = 0x00000000DEADBEEF;

// What the relay saw of the tunnel datagrams it forwarded.
struct Forwarded {
  // Atomic because a forwarder writes these on the executor while the test body reads them.
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::size_t> largest{0};
};

// The relay's forwarding duty: a datagram from one peer, stripped of its
// session prefix, goes whole to the other peer.
asio::awaitable<void> forward(Connection from, Connection to, std::uint64_t session,
                              std::shared_ptr<Forwarded> seen) {
  // An empty payload yields the bare prefix, which serves as the pattern to match.
  const auto prefix = prefix_tunnel_datagram(session, {});
  for (;;) {
    auto datagram = co_await from.read_datagram();
    if (!datagram) co_return;
    // The length is tested first so that the comparison cannot read past a short datagram.
    // Whatever does not carry this session's prefix is skipped without being counted.
    if (datagram->size() < TUNNEL_PREFIX_LEN ||
        !std::equal(prefix.begin(), prefix.end(), datagram->begin())) {
      continue;
    }
    // Counted before the send, so a datagram the other link refuses is still in the count. The
    // size recorded below includes the prefix.
    ++seen->count;
    // A separate compare and store is enough: each direction has its own Forwarded, written by one
    // forwarder.
    if (datagram->size() > seen->largest) seen->largest = datagram->size();
    (void)to.send_datagram(std::span(*datagram).subspan(TUNNEL_PREFIX_LEN));
  }
}

// Sends `payload` until the other side reads it (datagrams may be lost).
asio::awaitable<Result<Bytes>> deliver_datagram(Connection from, Connection to, Bytes payload) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any other send result is treated like a loss and tried again, so a payload that never fits
    // shows up as the error after 30 seconds.
    if (from.send_datagram(payload) == DatagramSend::ConnectionLost)
      co_return Error("bağlantı kapandı");
    // Two results are nested here: the outer one is the timeout, which leads to another send, the
    // inner one is the read, whose failure is returned at once. Resending can leave extra copies
    // queued at the reader.
    auto got = co_await timeout(200ms, to.read_datagram());
    if (got) co_return std::move(*got);
  }
  co_return Error("datagram gelmedi");
}

class TunnelConnectionTest : public TunnelTest {
 protected:
  void SetUp() override {
    // The base creates what generate_identity's users rely on later, and its own identity serves
    // the relay. The host gets a different one, so a pin on the wrong fingerprint can be told
    // apart.
    TunnelTest::SetUp();
    auto id = generate_identity();
    ASSERT_TRUE(id);
    host_identity = std::move(id).value();
  }

  // Both sides linked to one relay that forwards between them.
  void start_relay() {
    // This reference survives the connect_to calls, although they append more endpoints: a deque's
    // push_back does not move its elements.
    auto& relay = relay_endpoint();
    host_link = connect_to(relay);
    viewer_link = connect_to(relay);
    forwarders.push_back(spawn(
        executor(), forward(host_link.relay_side, viewer_link.relay_side, kSession, from_host)));
    forwarders.push_back(spawn(
        executor(), forward(viewer_link.relay_side, host_link.relay_side, kSession, from_viewer)));
  }

  // Both tunnels opened and the inner connection made through them.
  Result<std::pair<Connection, Connection>> open_both() {
    // Each tunnel is stored in the fixture as soon as it opens, so clear_handles releases the
    // host's even when a later step fails.
    auto host_tunnel = open_host_tunnel(executor(), host_link.pump_side, kSession, host_identity);
    if (!host_tunnel) return std::move(host_tunnel).error();
    host = std::move(host_tunnel).value();
    auto viewer_tunnel = open_viewer_tunnel(executor(), viewer_link.pump_side, kSession);
    if (!viewer_tunnel) return std::move(viewer_tunnel).error();
    viewer = std::move(viewer_tunnel).value();
    // The viewer is the QUIC client and the host the server, so the returned pair is viewer first,
    // host second.
    auto pair = run(
        connect_pair(viewer->endpoint, host->endpoint, inner_config(host_identity.fingerprint)));
    if (!pair) return std::move(pair).error();
    return std::pair{std::move(pair->client), std::move(pair->server)};
  }

  ClientConfig inner_config(const Fingerprint& pin) {
    auto config = client_config(pin);
    EXPECT_TRUE(config);
    config->transport = tunnel_transport_config();
    return std::move(config).value();
  }

  // Called by TunnelTest::TearDown before it resets the runtime. The forwarders hold copies of
  // both links' relay sides, so clearing the links alone would not let those connections go.
  void clear_handles() override {
    for (auto& f : forwarders) f.abort();
    forwarders.clear();  // their strands must go before the runtime
    host.reset();
    viewer.reset();
    host_link = {};
    viewer_link = {};
  }

  Identity host_identity;
  RelayLink host_link;
  RelayLink viewer_link;
  std::vector<TaskHandle<void>> forwarders;
  // Shared with the forwarding coroutine, which keeps its counters alive for as long as it runs.
  std::shared_ptr<Forwarded> from_host = std::make_shared<Forwarded>();
  std::shared_ptr<Forwarded> from_viewer = std::make_shared<Forwarded>();
  std::optional<Tunnel> host;
  std::optional<Tunnel> viewer;
};

TEST_F(TunnelConnectionTest, PinnedInnerConnectionCarriesStreamsAndDatagramsThroughTheRelay) {
  start_relay();
  auto host_tunnel = open_host_tunnel(executor(), host_link.pump_side, kSession, host_identity);
  ASSERT_TRUE(host_tunnel) << host_tunnel.error().describe();
  host = std::move(host_tunnel).value();
  auto viewer_tunnel = open_viewer_tunnel(executor(), viewer_link.pump_side, kSession);
  ASSERT_TRUE(viewer_tunnel) << viewer_tunnel.error().describe();
  viewer = std::move(viewer_tunnel).value();
  EXPECT_EQ(host->endpoint.local_address(), HOST_TUNNEL_ADDR);
  EXPECT_EQ(viewer->endpoint.local_address(), VIEWER_TUNNEL_ADDR);

  auto pair =
      run(connect_pair(viewer->endpoint, host->endpoint, inner_config(host_identity.fingerprint)));
  ASSERT_TRUE(pair) << pair.error().describe();
  auto& [on_viewer, on_host] = *pair;
  // Both ends see the fixed tunnel addresses, not the loopback addresses of the relay links that
  // really carry the packets.
  EXPECT_EQ(on_viewer.remote_address(), HOST_TUNNEL_ADDR);
  EXPECT_EQ(on_host.remote_address(), VIEWER_TUNNEL_ADDR);

  // Hundreds of full inner packets each way.
  const Bytes request = pattern(600'000, 1), reply = pattern(400'000, 2);
  // Everything comes in as a parameter because parameters are copied into the coroutine frame,
  // while captures would stay in the temporary lambda. The two pointers hold because run returns
  // after the coroutine is done.
  run([](Connection viewer_side, Connection host_side, const Bytes* request,
         const Bytes* reply) -> asio::awaitable<void> {
    auto out = co_await viewer_side.open_bi();
    EXPECT_TRUE(out);
    if (!out) co_return;
    auto written = co_await out->send.write_all(*request);
    EXPECT_TRUE(written);
    EXPECT_TRUE(out->send.finish());
    // Accepting comes after the write because a QUIC peer learns of a stream from its first frame,
    // not from open_bi.
    auto in = co_await host_side.accept_bi();
    EXPECT_TRUE(in);
    if (!in) co_return;
    // Reading to the end needs the sender's finish. The limit of 1,048,576 bytes leaves room for
    // the 600,000 here and the 400,000 of the reply.
    auto got_request = co_await in->recv.read_to_end(1 << 20);
    EXPECT_TRUE(got_request && *got_request == *request);
    auto answered = co_await in->send.write_all(*reply);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(in->send.finish());
    auto got_reply = co_await out->recv.read_to_end(1 << 20);
    EXPECT_TRUE(got_reply && *got_reply == *reply);
  }(on_viewer, on_host, &request, &reply));

  for (auto [from, to] : {std::pair{on_viewer, on_host}, std::pair{on_host, on_viewer}}) {
    const Bytes payload = pattern(900, 3);
    auto got = run(deliver_datagram(from, to, payload));
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, payload);
  }
  // Inner packets stay at the QUIC minimum: the datagram limit shows it, and
  // the full ones are exactly what the relay limit is checked against.
  ASSERT_TRUE(on_viewer.max_datagram_size());
  EXPECT_LT(*on_viewer.max_datagram_size(), 1200u);
  // 1,200 + 8 = 1,208 bytes. Equality shows both that full packets were sent in this direction and
  // that none was larger.
  EXPECT_EQ(from_host->largest.load(), TUNNEL_INNER_MTU + TUNNEL_PREFIX_LEN);
  EXPECT_EQ(from_viewer->largest.load(), TUNNEL_INNER_MTU + TUNNEL_PREFIX_LEN);

  // The viewer goes away: its endpoint releases the socket and its pump ends.
  on_viewer.close(0, "bitti");
  // Gives the close frame time to leave before the endpoint is dropped; the host's check of the
  // reason below depends on it.
  run(timeout(CLOSE_FLUSH_LIMIT, viewer->endpoint.closes_sent()));
  // Copied out first, because the reset destroys the tunnel that holds the handle.
  auto viewer_pump = viewer->pump;
  viewer.reset();
  // This clears the connection inside pair too, as on_viewer is a reference into it. The pump ends
  // once nothing holds the virtual socket.
  on_viewer = {};
  EXPECT_TRUE(run(timeout(5s, viewer_pump.join())));
  auto seen = run(timeout(5s, on_host.closed()));
  ASSERT_TRUE(seen);
  // The application's own reason tells a close that crossed the tunnel from an idle timeout.
  EXPECT_EQ(seen->kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(seen->reason, "bitti");
}

TEST_F(TunnelConnectionTest, KeyframeBurstCrossesTheTunnelWhole) {
  // A 1080p keyframe (~480 KB) sent three times, handed over at once as the
  // video sender does: every queue on the way holds it until the path takes it.
  start_relay();
  auto pair = open_both();
  ASSERT_TRUE(pair) << pair.error().describe();
  auto& [on_viewer, on_host] = *pair;
  ASSERT_TRUE(on_host.max_datagram_size());
  const std::size_t size = *on_host.max_datagram_size();
  // Even at 1,200 bytes apiece this is 1,500,000 bytes, which fits the inner connection's
  // 2,097,152-byte send buffer.
  constexpr std::size_t kBurst = 1'250;
  for (std::size_t i = 0; i < kBurst; ++i) {
    Bytes datagram = pattern(size, static_cast<std::uint8_t>(i));
    // The index goes in the first two bytes, high byte first, since the pattern's seed repeats
    // after 256. Datagram 1,000 starts with 3, 232 and is read back as 3 * 256 + 232.
    datagram[0] = static_cast<std::uint8_t>(i >> 8);
    datagram[1] = static_cast<std::uint8_t>(i);
    ASSERT_EQ(on_host.send_datagram(datagram), DatagramSend::Sent);
  }
  auto received = run([](Connection viewer_side) -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> seen(kBurst, false);
    for (;;) {
      // The 2 seconds apply to each read, so the loop stops at a silence or a failed read, not
      // after a fixed total. QUIC does not resend datagrams, so one lost on the way stays false.
      auto got = co_await timeout(2s, viewer_side.read_datagram());
      if (!got || !*got) break;
      const std::size_t i = std::size_t{(**got)[0]} << 8 | (**got)[1];
      if (i < kBurst) seen[i] = true;
    }
    co_return seen;
  }(on_viewer));
  const auto missing = std::count(received.begin(), received.end(), false);
  std::string gaps;
  for (std::size_t i = 0; i < kBurst; ++i) {
    if (!received[i]) gaps += std::to_string(i) + " ";
  }
  EXPECT_EQ(missing, 0) << "relay forwarded " << from_host->count.load() << " datagrams; missing "
                        << gaps;
  EXPECT_EQ(host->dropped(), 0u);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(TunnelConnectionTest, HostWithAnotherCodeFailsTheInnerHandshake) {
  start_relay();
  auto host_tunnel = open_host_tunnel(executor(), host_link.pump_side, kSession, host_identity);
  ASSERT_TRUE(host_tunnel);
  host = std::move(host_tunnel).value();
  auto viewer_tunnel = open_viewer_tunnel(executor(), viewer_link.pump_side, kSession);
  ASSERT_TRUE(viewer_tunnel);
  viewer = std::move(viewer_tunnel).value();

  // Pins the fingerprint of the relay's identity, while the host presents host_identity.
  auto connecting =
      viewer->endpoint.connect(inner_config(identity.fingerprint), HOST_TUNNEL_ADDR, SERVER_NAME);
  ASSERT_TRUE(connecting);
  auto established = run(timeout(10s, connecting->established()));
  // The outer result must succeed: the handshake has to fail by itself, not run into the 10
  // seconds.
  ASSERT_TRUE(established);
  EXPECT_FALSE(*established);
}

TEST_F(TunnelConnectionTest, EndpointFailuresCarryTheirContexts) {
  Identity broken = copy_identity(host_identity);
  broken.cert.resize(10);
  // The far ends of both channels die when this returns. That is enough for a case that must fail
  // on its certificate.
  auto socket = [] {
    auto [tx, out] = bounded_channel<TunnelPacket>(TUNNEL_QUEUE_CAPACITY);
    auto [in, rx] = unbounded_channel<TunnelPacket>();
    return std::make_shared<VirtualSocket>(std::move(tx), std::move(rx), HOST_TUNNEL_ADDR);
  };
  struct Case {
    const char* name;
    Result<Endpoint> made;
    std::string message;
  };
  Case cases[] = {
      {"client without socket", virtual_client_endpoint(executor(), nullptr),
       "sanal istemci endpoint"},
      {"server without socket", virtual_server_endpoint(executor(), host_identity, nullptr),
       "sanal sunucu endpoint"},
      {"server with a broken certificate", virtual_server_endpoint(executor(), broken, socket()),
       "sunucu sertifikası ayarlanamadı"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.made);
    EXPECT_EQ(c.made.error().message(), c.message);
    // At least two links: the context named in the case and the cause under it.
    EXPECT_GE(c.made.error().chain().size(), 2u) << "the cause stays beneath";
  }
  start_relay();
  auto tunnel = open_host_tunnel(executor(), host_link.pump_side, kSession, broken);
  ASSERT_FALSE(tunnel);
  // The message is the endpoint's own, so open_host_tunnel puts no context of its own on top.
  EXPECT_EQ(tunnel.error().message(), "sunucu sertifikası ayarlanamadı");
}

TEST(TunnelTransportTest, InnerConnectionValues) {
  // The whole struct is compared, so a field not set here must keep its default in the tunnel's
  // configuration as well.
  TransportSettings expected;
  expected.path_mtu_discovery = false;
  // The inner connection carries a host session: it keeps alive like a
  // direct one (the app tests hold that against the host's silence limit).
  expected.keep_alive = session_transport_config()->keep_alive;
  expected.idle_timeout = std::chrono::seconds(30);
  expected.stream_window = 400'000;
  expected.connection_window = 800'000;
  // Room for a keyframe burst both ways.
  expected.datagram_rx_buffer = 2'097'152;
  expected.datagram_tx_buffer = 2'097'152;
  expected.congestion_control = CongestionControl::Bbr;
  EXPECT_EQ(*tunnel_transport_config(), expected);
  EXPECT_EQ(tunnel_transport_config()->datagram_tx_buffer,
            session_transport_config()->datagram_tx_buffer);
}

}  // namespace
}  // namespace vesk::test
