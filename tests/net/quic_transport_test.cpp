/*
 * Exercises connected client and server pairs: flow-control windows, datagram buffers and limits,
 * shedding, loss, closing, timeouts, accepting and stray packets. A test usually connects a pair
 * with run(), keeps the endpoints beside it, and does its awaiting in one coroutine, spawning a
 * second task where both sides must move at once. Inside coroutines the checks are EXPECT, with
 * co_return where going on makes no sense, because gtest's ASSERT macros contain a plain return
 * that a coroutine may not have. Time is real here, so sleeps and timeouts decide how long
 * delivery may take.
 */
#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include <cstring>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "tests/net/quic_fixture.h"

namespace vesk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The first byte equals the seed, which the datagram tests use as a label. The i >> 9 term keeps
// the bytes from simply repeating every 256: with seed 1, byte 0 is 1 but byte 512 is 1 + 15872 +
// 1, which is 2 modulo 256. Data delivered at the wrong offset therefore shows up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

// Takes a copy, so changing the argument afterwards has no effect on a configuration that already
// holds the result.
std::shared_ptr<const TransportSettings> settings(TransportSettings t) {
  return std::make_shared<const TransportSettings>(t);
}

// pair_with serves tests that need their own transport settings, lossy_link those that need a
// failing path. Both hand back the connection result unchecked, so a test must assert it before
// unpacking the pair.
class QuicTransportTest : public QuicTest {
 protected:
  // A pair whose both sides run with `t`.
  Result<ConnectedPair> pair_with(Endpoint& cli, Endpoint& srv_out, TransportSettings t) {
    auto config = server_config(identity);
    EXPECT_TRUE(config);
    config->transport = settings(t);
    // The server endpoint goes into the caller's variable, so that it stays alive with the pair
    // after this function returns.
    srv_out = server(*config);
    auto client_config = pinned_config();
    client_config.transport = settings(t);
    return run(connect_pair(cli, srv_out, client_config));
  }

  // A connected pair whose client side loses packets as `lossy` is told.
  struct LossyLink {
    Endpoint server;
    Endpoint client;
    std::shared_ptr<LossySocket> lossy;
    Result<ConnectedPair> pair;
  };
  LossyLink lossy_link() {
    auto srv = server();
    auto udp = bind_udp_socket(executor(), loopback());
    EXPECT_TRUE(udp);
    auto lossy = std::make_shared<LossySocket>(std::move(udp).value());
    auto cli = client_endpoint_on(executor(), lossy);
    EXPECT_TRUE(cli);
    auto pair = run(connect_pair(*cli, srv, pinned_config()));
    // The socket is shared with the client endpoint, which lets a test flip its switches while the
    // connection is running. Loss starts only when a test asks for it, after the handshake above
    // is over.
    return LossyLink{std::move(srv), std::move(cli).value(), std::move(lossy), std::move(pair)};
  }
};

TEST_F(QuicTransportTest, StreamsOfBothKindsCarryMoreThanTheirWindows) {
  TransportSettings small;
  // Both windows are far smaller than the payloads. The 200,000 bytes going up are 200 stream
  // windows' worth, so they get across only if credit is renewed again and again while the reader
  // reads.
  small.stream_window = 1000;
  small.connection_window = 3000;
  auto cli = client();
  Endpoint srv;
  auto pair = pair_with(cli, srv, small);
  ASSERT_TRUE(pair) << pair.error().describe();
  auto& [c, s] = *pair;
  // Different seeds, so bytes that end up on the wrong stream fail the comparison.
  const Bytes up = pattern(200'000, 1), down = pattern(150'000, 2), uni = pattern(90'000, 3);

  run([&]() -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    auto u = co_await c.open_uni();
    EXPECT_TRUE(bi && u);
    // Writer and reader run at once: the windows allow only a little in flight.
    // Parameters, not captures: the coroutine outlives this statement.
    auto writer = spawn(executor(), [](BiStream* bi, SendStream* u, const Bytes* up,
                                       const Bytes* uni) -> asio::awaitable<void> {
      {
        auto awaited = co_await bi->send.write_all(*up);
        EXPECT_TRUE(awaited);
      }
      // Without this the server's read_to_end would go on waiting for more, since it needs the end
      // of the stream and not just the bytes.
      EXPECT_TRUE(bi->send.finish());
      {
        auto awaited = co_await u->write_all(*uni);
        EXPECT_TRUE(awaited);
      }
      EXPECT_TRUE(u->finish());
      // A stream can be finished once; the second call has to report failure.
      EXPECT_FALSE(u->finish());
    }(&*bi, &*u, &up, &uni));
    auto in_bi = co_await s.accept_bi();
    EXPECT_TRUE(in_bi);
    // The argument caps what is collected: 1 << 20 is 1,048,576 bytes, well above the 200,000 sent
    // here and the 90,000 sent on the other stream.
    auto got_up = co_await in_bi->recv.read_to_end(1 << 20);
    EXPECT_TRUE(got_up);
    if (got_up) {
      EXPECT_TRUE(*got_up == up);
    }
    {
      auto awaited = co_await in_bi->send.write_all(down);
      EXPECT_TRUE(awaited);
    }
    EXPECT_TRUE(in_bi->send.finish());
    Bytes got_down(down.size());
    {
      auto awaited = co_await bi->recv.read_exact(got_down);
      EXPECT_TRUE(awaited);
    }
    EXPECT_TRUE(got_down == down);
    Bytes extra(1);
    // The server finished after exactly down.size() bytes, all of them read above. Asking for one
    // more must therefore fail with an early end instead of waiting.
    auto past_end = co_await bi->recv.read_exact(extra);
    EXPECT_FALSE(past_end);
    if (!past_end) {
      EXPECT_EQ(past_end.error().message(), "akış erken bitti");
    }

    auto in_uni = co_await s.accept_uni();
    EXPECT_TRUE(in_uni);
    auto got_uni = co_await in_uni->read_to_end(1 << 20);
    EXPECT_TRUE(got_uni);
    if (got_uni) {
      EXPECT_TRUE(*got_uni == uni);
    }
    // The writer works through pointers to bi, u and the payloads. The streams live in this
    // coroutine's frame, which must not go away before the writer is done.
    co_await writer.join();
  }());
}

TEST_F(QuicTransportTest, DatagramLimitsAndSupport) {
  // Path MTU discovery off: a probe could otherwise raise the limit between
  // reading it and sending one byte more.
  TransportSettings fixed;
  fixed.path_mtu_discovery = false;
  auto cli = client();
  Endpoint srv;
  auto pair = pair_with(cli, srv, fixed);
  ASSERT_TRUE(pair) << pair.error().describe();
  auto& [c, s] = *pair;
  auto max = c.max_datagram_size();
  ASSERT_TRUE(max.has_value());
  EXPECT_GE(*max, 1100u);
  EXPECT_LT(*max, 1452u);
  // Checks the limit from both sides: one byte more is refused, and exactly the reported size is
  // taken.
  EXPECT_EQ(c.send_datagram(pattern(*max + 1, 0)), DatagramSend::TooLarge);
  const Bytes biggest = pattern(*max, 9);
  EXPECT_EQ(c.send_datagram(biggest), DatagramSend::Sent);
  EXPECT_EQ(s.send_datagram(Bytes{1}), DatagramSend::Sent);
  run([&]() -> asio::awaitable<void> {
    // The first datagram to arrive is the largest allowed one, so the refused one before it left
    // nothing in the queue.
    auto at_server = co_await s.read_datagram();
    EXPECT_TRUE(at_server && *at_server == biggest);
    auto at_client = co_await c.read_datagram();
    EXPECT_TRUE(at_client && *at_client == Bytes{1});
  }());

  // A peer that takes no datagrams.
  TransportSettings none;
  // Without receive room a side offers no datagram support. The peer then sees no maximum size at
  // all, and even a single byte is Unsupported, not TooLarge.
  none.datagram_rx_buffer = 0;
  auto cli2 = client();
  Endpoint srv2;
  auto quiet = pair_with(cli2, srv2, none);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->client.max_datagram_size().has_value());
  EXPECT_EQ(quiet->client.send_datagram(Bytes{1}), DatagramSend::Unsupported);
}

TEST_F(QuicTransportTest, FullReceiveBufferDropsTheOldest) {
  TransportSettings t;
  t.datagram_rx_buffer = 3200;  // three 1000-byte datagrams with their per-entry cost
  auto cli = client();
  Endpoint srv;
  auto pair = pair_with(cli, srv, t);
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(c.send_datagram(pattern(1000, i)), DatagramSend::Sent);
  }
  run([&]() -> asio::awaitable<void> {
    co_await sleep(300ms);  // delivery on loopback, while nobody reads
    std::vector<std::uint8_t> firsts;
    // The number of survivors isn't assumed: reading stops when nothing has come for 100ms.
    for (;;) {
      auto d = co_await timeout(100ms, s.read_datagram());
      if (!d) break;
      EXPECT_TRUE(*d);
      if (*d) firsts.push_back((**d)[0]);
    }
    // Three datagrams fit, as a fourth would take the payload alone to 4000 bytes against a limit
    // of 3200. Each arrival after the third pushes out the oldest, so of 0 to 9 the last three
    // remain, still in the order they were sent.
    EXPECT_EQ(firsts, (std::vector<std::uint8_t>{7, 8, 9}));
  }());
}

TEST_F(QuicTransportTest, NewestDatagramSurvivesABurstBeyondTheSendBuffer) {
  TransportSettings t;
  // Room for two waiting datagrams of 1000 bytes; a third would need 3000.
  t.datagram_tx_buffer = 2500;
  auto cli = client();
  Endpoint srv;
  auto pair = pair_with(cli, srv, t);
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  // Sent means taken for sending, not delivered. The burst is far larger than the buffer, yet each
  // call succeeds, because room is made by dropping older datagrams and not by refusing the new
  // one.
  for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(c.send_datagram(pattern(1000, i)), DatagramSend::Sent);
  run([&]() -> asio::awaitable<void> {
    std::uint8_t last = 0;
    for (;;) {
      auto d = co_await timeout(300ms, s.read_datagram());
      if (!d) break;
      if (*d) last = (**d)[0];
    }
    // How many of the earlier ones get out depends on how fast packets leave during the burst, so
    // only the last is checked.
    EXPECT_EQ(last, 49);
  }());
}

// Datagrams that cannot leave (the path is down after the handshake): the
// sender's stats show what waits, for how long and what congestion control
// holds back; shedding takes whole stale groups, never the rest of the one
// under way nor datagrams without a group, and only those that are stale.
TEST_F(QuicTransportTest, StatsShowTheSendQueueAndSheddingTakesWholeStaleGroups) {
  auto link = lossy_link();
  ASSERT_TRUE(link.pair);
  auto& lossy = link.lossy;
  auto& [c, s] = *link.pair;
  const PathStats idle = c.stats();
  EXPECT_EQ(idle.send_queue_bytes, 0u);
  EXPECT_EQ(idle.send_queue_age.count(), 0);
  EXPECT_GT(idle.congestion_window, 0u);

  // Group and index travel in the first two bytes so the receiver can tell the datagrams apart.
  // The fixed size of 1000 bytes makes the queue sums below easy to follow.
  const auto datagram = [](std::uint8_t group, std::uint8_t index) {
    Bytes d(1000, 0);
    d[0] = group;
    d[1] = index;
    return d;
  };
  // Must come before the first send, or group 1 could leave and be acknowledged and nothing would
  // back up.
  lossy->outage = true;
  // Group 1 is larger than the congestion window: it gets under way and stays.
  for (std::uint8_t i = 0; i < 80; ++i)
    ASSERT_EQ(c.send_datagram(datagram(1, i), 1), DatagramSend::Sent);
  for (std::uint8_t i = 0; i < 10; ++i)
    ASSERT_EQ(c.send_datagram(datagram(2, i), 2), DatagramSend::Sent);
  // Sent without a group argument; the 0 in the first byte is just the test's label for them.
  for (std::uint8_t i = 0; i < 3; ++i)
    ASSERT_EQ(c.send_datagram(datagram(0, i)), DatagramSend::Sent);
  for (std::uint8_t i = 0; i < 10; ++i)
    ASSERT_EQ(c.send_datagram(datagram(3, i), 3), DatagramSend::Sent);
  // Makes all that was queued so far older than the 100ms passed to shed_datagrams below. Group 4
  // is sent after the pause and so is still young when shedding runs.
  run(sleep(200ms));
  for (std::uint8_t i = 0; i < 10; ++i)
    ASSERT_EQ(c.send_datagram(datagram(4, i), 4), DatagramSend::Sent);

  const PathStats backed_up = c.stats();
  EXPECT_GT(backed_up.bytes_in_flight, 0u);
  EXPECT_GE(backed_up.send_queue_age, 190ms);
  EXPECT_GT(backed_up.send_queue_bytes,
            33'000u);  // groups 2, 3, 4, the three without and part of 1
  // All 113 datagrams together would be 113,000 bytes; the queue holds less because part of group
  // 1 has already left. The lower bound is the 33 datagrams queued besides group 1.
  EXPECT_LT(backed_up.send_queue_bytes, 113'000u);
  EXPECT_EQ(backed_up.datagrams_shed, 0u);

  // Group 1 is just as old but already under way, so it stays. This call and the next have to run
  // within 100ms of sending group 4, or that group would count as stale too.
  EXPECT_EQ(c.shed_datagrams(100ms), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(c.shed_datagrams(100ms), std::vector<std::uint64_t>{});
  const PathStats shed = c.stats();
  EXPECT_EQ(shed.datagrams_shed, 20u);
  // Two groups of ten datagrams are gone, and the queue shrinks by exactly their 20 x 1000 payload
  // bytes.
  EXPECT_EQ(shed.send_queue_bytes, backed_up.send_queue_bytes - 20'000);

  lossy->outage = false;
  run([&]() -> asio::awaitable<void> {
    std::set<std::pair<int, int>> got;
    for (;;) {
      auto d = co_await timeout(1s, s.read_datagram());
      if (!d || !*d) break;
      got.emplace((**d)[0], (**d)[1]);
    }
    for (const auto& [group, index] : got) EXPECT_NE(group, 2) << index;
    for (const auto& [group, index] : got) EXPECT_NE(group, 3) << index;
    // The last datagram of group 1 was still waiting when shedding ran, so its arrival shows that
    // the rest of a started group is kept. Earlier ones may have been lost in the outage and are
    // not checked.
    EXPECT_TRUE(got.contains({1, 79}));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(got.contains({0, i})) << i;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(got.contains({4, i})) << i;
  }());
  EXPECT_EQ(c.stats().send_queue_bytes, 0u);
}

TEST_F(QuicTransportTest, CloseCodeAndReasonReachThePeerAndEveryHandle) {
  auto srv = server();
  auto cli = client();
  auto pair = run(connect_pair(cli, srv, pinned_config()));
  ASSERT_TRUE(pair);
  auto [c, s] = std::move(pair).value();
  // A second handle to the same connection. It has to show the same reason below without waiting
  // for the close itself.
  Connection copy = s;
  EXPECT_FALSE(c.close_reason().has_value());
  EXPECT_FALSE(s.close_reason().has_value());
  c.close(7, "kullanici kesti");
  c.close(9, "ikinci");  // no effect
  ASSERT_TRUE(c.close_reason());
  // The two ends name the same close differently: LocallyClosed for the one that called close,
  // ApplicationClosed for its peer.
  EXPECT_EQ(c.close_reason()->kind, CloseReason::Kind::LocallyClosed);
  run([&]() -> asio::awaitable<void> {
    auto seen = co_await s.closed();
    EXPECT_EQ(seen.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code, 7u);
    EXPECT_EQ(seen.reason, "kullanici kesti");
    EXPECT_EQ(copy.close_reason(), seen);
    // Operations begun after the close fail with the text of the close reason, and don't wait for
    // data that can't come.
    auto read = co_await copy.read_datagram();
    EXPECT_FALSE(read);
    if (!read) {
      EXPECT_EQ(read.error().message(), seen.text());
    }
    auto opened = co_await c.open_bi();
    EXPECT_FALSE(opened);
  }());
  EXPECT_EQ(s.send_datagram(Bytes{1}), DatagramSend::ConnectionLost);
}

TEST_F(QuicTransportTest, DroppingTheLastHandleClosesWithCodeZero) {
  auto srv = server();
  auto cli = client();
  auto pair = run(connect_pair(cli, srv, pinned_config()));
  ASSERT_TRUE(pair);
  Connection s = pair->server;
  // Replaces the test's only client handle without calling close. The endpoint cli is still alive,
  // so it is the loss of the handle that the server hears about.
  pair->client = Connection();
  run([&]() -> asio::awaitable<void> {
    auto seen = co_await s.closed();
    EXPECT_EQ(seen.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code, 0u);
  }());
}

TEST_F(QuicTransportTest, KeepAliveHoldsAnIdleConnectionAndAVanishedPeerTimesOut) {
  TransportSettings t;
  // The keep-alive interval has to be well below the idle timeout: at 200ms against 800ms, several
  // can go missing before an idle connection is given up.
  t.keep_alive = 200ms;
  t.idle_timeout = 800ms;
  auto config = server_config(identity);
  ASSERT_TRUE(config);
  config->transport = settings(t);
  auto srv = server(*config);
  auto udp = bind_udp_socket(executor(), loopback());
  ASSERT_TRUE(udp);
  auto lossy = std::make_shared<LossySocket>(std::move(udp).value());
  auto cli_made = client_endpoint_on(executor(), lossy);
  ASSERT_TRUE(cli_made);
  auto cli = std::move(cli_made).value();
  auto client_config = pinned_config();
  client_config.transport = settings(t);
  auto pair = run(connect_pair(cli, srv, client_config));
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  run([&]() -> asio::awaitable<void> {
    co_await sleep(2s);  // well past the idle timeout, with no traffic of ours
    EXPECT_FALSE(c.close_reason().has_value());
    EXPECT_FALSE(s.close_reason().has_value());
    lossy->outage = true;  // the client vanishes
    // The vanished client can't announce anything, so the server finds out by its own idle
    // timeout. The 10s only keep a failing test from hanging.
    auto seen = co_await timeout(10s, s.closed());
    EXPECT_TRUE(seen);
    if (seen) {
      EXPECT_EQ(seen->kind, CloseReason::Kind::TimedOut);
    }
  }());
}

TEST_F(QuicTransportTest, OneServerEndpointServesClientsAcceptedOneAtATime) {
  auto srv = server();
  std::vector<Endpoint> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(client());
  run([&]() -> asio::awaitable<void> {
    std::vector<Connecting> attempts;
    for (auto& cli : clients) {
      auto connecting = cli.connect(pinned_config(), srv.local_address(), SERVER_NAME);
      EXPECT_TRUE(connecting);
      attempts.push_back(std::move(connecting).value());
    }
    std::vector<Connection> outgoing;
    // Every handshake completes here before the server application accepts anything, so accepting
    // later must find the finished connections waiting.
    for (auto& a : attempts) {
      auto conn = co_await a.established();
      EXPECT_TRUE(conn);
      outgoing.push_back(std::move(conn).value());
    }
    std::set<unsigned short> ports;
    std::vector<Connection> accepted;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto in = co_await accept_connection(srv);
      EXPECT_TRUE(in);
      if (!in) co_return;
      accepted.push_back(*in);
      ports.insert(in->remote_address().port());
      // Each accepted connection is a distinct, working one.
      auto stream = co_await in->open_uni();
      EXPECT_TRUE(stream);
      // The tag is the low byte of the client's port as the server sees it: port 50001 is 0xC351,
      // which gives 0x51. The client compares it with its own port below, so the check holds in
      // whatever order the server accepted them.
      const Bytes tag{static_cast<std::uint8_t>(in->remote_address().port() & 0xff)};
      {
        auto awaited = co_await stream->write_all(tag);
        EXPECT_TRUE(awaited);
      }
      EXPECT_TRUE(stream->finish());
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto in = co_await outgoing[i].accept_uni();
      EXPECT_TRUE(in) << in.error().describe();
      if (!in) co_return;
      auto tag = co_await in->read_to_end(16);
      EXPECT_TRUE(tag && *tag == Bytes{static_cast<std::uint8_t>(clients[i].local_address().port() & 0xff)});
    }
    EXPECT_EQ(ports.size(), clients.size());
    {
      // Three attempts were made and three accepted, so another accept has to keep waiting until
      // the timeout ends it.
      auto awaited = co_await timeout(100ms, accept_connection(srv));
      EXPECT_FALSE(awaited);
    }
  }());
}

// Keeps the first packet a client endpoint sends and loses everything.
class FirstPacketTrap final : public DatagramSocket {
 public:
  explicit FirstPacketTrap(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  // Reports success although nothing leaves, so the endpoint carries on as if the packet were on
  // its way. Later packets do not replace the first.
  Status send_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint&) override {
    // Packets are sent from the runtime's threads while the test's thread polls first(), so both
    // take the lock.
    std::lock_guard lock(mutex_);
    if (first_.empty()) first_.assign(packet.begin(), packet.end());
    return ok_status();
  }
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    return inner_->receive_packet(buffer, std::move(wake));
  }
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }
  Bytes first() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  std::unique_ptr<DatagramSocket> inner_;
  mutable std::mutex mutex_;
  Bytes first_;
};

TEST_F(QuicTransportTest, SilentClientHoldsUpNoLaterAccept) {
  auto srv = server();
  // A client that sends its first Initial and then never answers: replay a
  // real Initial from a plain socket that ignores the server's reply.
  auto trap_socket = bind_udp_socket(executor(), loopback());
  ASSERT_TRUE(trap_socket);
  auto trap = std::make_shared<FirstPacketTrap>(std::move(trap_socket).value());
  auto trapped = client_endpoint_on(executor(), trap);
  ASSERT_TRUE(trapped);
  auto never = trapped->connect(pinned_config(), srv.local_address(), SERVER_NAME);
  ASSERT_TRUE(never);
  // Waits up to 500 x 10ms, or 5 seconds, for the endpoint to produce its first packet.
  for (int i = 0; i < 500 && trap->first().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(trap->first().empty());
  asio::io_context plain;
  // send_to is synchronous, so this io_context never has to run, and the server's replies stay
  // unread in the socket.
  asio::ip::udp::socket silent(plain, loopback());
  const Bytes initial = trap->first();
  silent.send_to(asio::buffer(initial), srv.local_address());

  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    co_await sleep(200ms);  // the silent attempt is queued first
    auto connecting = cli.connect(pinned_config(), srv.local_address(), SERVER_NAME);
    EXPECT_TRUE(connecting);
    if (!connecting) co_return;
    std::optional<Result<Connection>> accepted;
    // Puts the outcome into accepted, so that in_time tells only whether the accept finished
    // within the limit.
    auto accept_once = [&]() -> asio::awaitable<void> {
      auto got = co_await accept_connection(srv);
      accepted.emplace(std::move(got));
    };
    auto in_time = co_await timeout(5s, accept_once());
    EXPECT_TRUE(in_time) << "the silent client held up the accept";
    if (!in_time) co_return;
    EXPECT_TRUE(accepted && *accepted);
    if (!accepted || !*accepted) co_return;
    // The port shows that the accept returned the later client and not the silent one queued
    // before it.
    EXPECT_EQ((*accepted)->remote_address().port(), cli.local_address().port());
    auto established = co_await connecting->established();
    EXPECT_TRUE(established);
  }());
}

TEST_F(QuicTransportTest, ClosedEndpointYieldsNoMoreConnections) {
  auto srv = server();
  auto cli = client();
  auto pair = run(connect_pair(cli, srv, pinned_config()));
  ASSERT_TRUE(pair);
  // Closing the endpoint also closes the connections it holds, with the same reason, as the client
  // sees below. An accept afterwards fails and does not wait.
  srv.close(0, "kapaniyor");
  run([&]() -> asio::awaitable<void> {
    auto none = co_await accept_connection(srv);
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().message(), "gelen bağlantı yok");
    }
    auto seen = co_await pair->client.closed();
    EXPECT_EQ(seen.reason, "kapaniyor");
  }());
}

TEST_F(QuicTransportTest, DatagramsFlowAgainAfterAnOutage) {
  auto link = lossy_link();
  ASSERT_TRUE(link.pair);
  auto& lossy = link.lossy;
  auto& [c, s] = *link.pair;
  lossy->drop_every = 4;
  run([&]() -> asio::awaitable<void> {
    // The host streams numbered datagrams; the viewer's link fails for a while.
    std::atomic<std::uint32_t> sent{0};
    auto sender = spawn(executor(), [](Connection host, std::atomic<std::uint32_t>* sent) -> asio::awaitable<void> {
      for (std::uint32_t n = 1;; ++n) {
        Bytes d(1000);
        std::memcpy(d.data(), &n, sizeof n);
        // The loop ends by itself only when the connection is lost; otherwise the test aborts the
        // task at the end.
        if (host.send_datagram(d) == DatagramSend::ConnectionLost) co_return;
        *sent = n;
        co_await sleep(2ms);
      }
    }(s, &sent));
    co_await sleep(300ms);
    lossy->outage = true;
    co_await sleep(1500ms);
    lossy->outage = false;
    // Datagrams up to this number may still be waiting from before or during the outage, so only a
    // higher one proves that new ones get through.
    const std::uint32_t after_outage = sent.load();
    bool fresh = false;
    // With one datagram every 2ms, about 900 were sent in the 1800ms so far. 2000 reads are
    // therefore enough to get past any backlog.
    for (int i = 0; i < 2000 && !fresh; ++i) {
      auto d = co_await timeout(3s, c.read_datagram());
      EXPECT_TRUE(d && *d);
      if (!d || !*d) break;
      std::uint32_t n = 0;
      std::memcpy(&n, (**d).data(), sizeof n);
      fresh = n > after_outage;
    }
    EXPECT_TRUE(fresh);
    // The host learns of the losses from the viewer's next acknowledgements.
    for (int i = 0; i < 100 && s.stats().lost_packets == 0; ++i) co_await sleep(50ms);
    EXPECT_GT(s.stats().lost_packets, 0u);
    EXPECT_GT(s.stats().rtt.count(), 0);
    EXPECT_FALSE(c.close_reason().has_value());
    sender.abort();
    // The sender writes through a pointer to sent, which lives in this frame, so the task must be
    // over before the frame ends.
    co_await sender.join();
  }());
}

// Every datagram of a group that the path loses comes back to its sender as
// it went; sent again, it completes what the peer receives. Datagrams
// without a group are never handed back.
TEST_F(QuicTransportTest, LostDatagramsOfAGroupComeBackToBeSentAgain) {
  auto link = lossy_link();
  ASSERT_TRUE(link.pair);
  auto& lossy = link.lossy;
  auto& [c, s] = *link.pair;
  lossy->drop_every = 7;
  constexpr std::uint32_t COUNT = 300;
  // The whole content follows from the number, so a returned datagram can be checked byte for
  // byte. For n = 300 the fill byte is 44, with the number itself copied over the first four
  // bytes.
  const auto numbered = [](std::uint32_t n) {
    Bytes d(800, static_cast<std::uint8_t>(n));
    std::memcpy(d.data(), &n, sizeof n);
    return d;
  };
  run([&]() -> asio::awaitable<void> {
    auto received = std::make_shared<std::set<std::uint32_t>>();
    auto reader = spawn(executor(), [](Connection peer, std::shared_ptr<std::set<std::uint32_t>> got)
                                        -> asio::awaitable<void> {
      for (;;) {
        auto d = co_await peer.read_datagram();
        if (!d || d->size() < sizeof(std::uint32_t)) co_return;
        std::uint32_t n = 0;
        std::memcpy(&n, d->data(), sizeof n);
        got->insert(n);
      }
    }(s, received));
    // Odd numbers go in groups of their own, even ones in none.
    const auto group_of = [](std::uint32_t n) -> std::uint64_t { return n % 2 ? n : 0; };
    for (std::uint32_t n = 1; n <= COUNT; ++n) {
      EXPECT_EQ(c.send_datagram(numbered(n), group_of(n)), DatagramSend::Sent);
      co_await sleep(1ms);
    }
    std::set<std::uint32_t> handed_back;
    // Only odd numbers are waited for: an even one that gets lost has no group and is gone for
    // good.
    const auto every_odd_in = [&] {
      for (std::uint32_t n = 1; n <= COUNT; n += 2) {
        if (!received->contains(n)) return false;
      }
      return true;
    };
    // Allows up to 400 rounds of 25ms, about 10 seconds. Repeating is needed because a datagram
    // sent again can be lost again.
    for (int i = 0; i < 400 && !every_odd_in(); ++i) {
      for (auto& lost : c.take_lost_datagrams()) {
        std::uint32_t n = 0;
        std::memcpy(&n, lost.bytes.data(), sizeof n);
        handed_back.insert(n);
        EXPECT_EQ(lost.group, group_of(n));
        EXPECT_EQ(lost.bytes, numbered(n));
        // Goes out under its old group; without one, a second loss would not be handed back.
        EXPECT_EQ(c.send_datagram(lost.bytes, lost.group), DatagramSend::Sent);
      }
      co_await sleep(25ms);
    }
    EXPECT_TRUE(every_odd_in());
    // Makes sure that packets really were lost, since otherwise the test would pass without trying
    // the return path.
    EXPECT_FALSE(handed_back.empty());
    for (const std::uint32_t n : handed_back) EXPECT_EQ(n % 2, 1u) << n;
    reader.abort();
    co_await reader.join();
  }());
}

TEST_F(QuicTransportTest, GarbageAtTheServerPortIsIgnored) {
  auto srv = server();
  auto cli = client();
  auto pair = run(connect_pair(cli, srv, pinned_config()));
  ASSERT_TRUE(pair);
  asio::io_context io;
  asio::ip::udp::socket junk(io, loopback());
  // Seven sizes with four first bytes make 28 packets, from empty datagrams to ones longer than
  // 1200 bytes, with both short and long header forms.
  for (std::size_t size : {0, 1, 5, 21, 64, 1200, 1300}) {
    for (std::uint8_t first : {0x00, 0x40, 0xc0, 0xff}) {
      Bytes packet = pattern(size, first);
      if (!packet.empty()) packet[0] = first;
      junk.send_to(asio::buffer(packet), srv.local_address());
    }
  }
  // A long header with an unknown version asks for version negotiation.
  Bytes vn = pattern(1200, 5);
  vn[0] = 0xc0;
  // Bytes 1 to 4 form the version, 0x1a2a3a4a, and byte 5 is the length of the destination
  // connection ID, whose 8 bytes come from the pattern after it.
  vn[1] = 0x1a;
  vn[2] = 0x2a;
  vn[3] = 0x3a;
  vn[4] = 0x4a;
  vn[5] = 8;
  junk.send_to(asio::buffer(vn), srv.local_address());
  auto cli2 = client();
  // The junk must hurt neither side of the server's work: a new client still gets in, and the
  // connection made before it still carries datagrams.
  auto second = run(connect_pair(cli2, srv, pinned_config()));
  EXPECT_TRUE(second) << second.error().describe();
  EXPECT_EQ(pair->client.send_datagram(Bytes{3}), DatagramSend::Sent);
  run([&]() -> asio::awaitable<void> {
    auto d = co_await pair->server.read_datagram();
    EXPECT_TRUE(d && *d == Bytes{3});
  }());
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

// A mode thread drops its runtime while tasks still hold connections (the
// viewer's stop watcher does): everything must go quietly.
TEST_F(QuicTransportTest, DroppingTheRuntimeEndsTasksThatHoldConnections) {
  // A runtime of its own, because the test destroys it; the fixture's has to last until teardown.
  auto own = Runtime::create(2);
  ASSERT_TRUE(own);
  auto ex = (*own)->executor();
  auto srv = server_endpoint(ex, identity, loopback());
  auto cli = client_endpoint(ex, loopback());
  ASSERT_TRUE(srv && cli);
  auto pair = (*own)->block_on(connect_pair(*cli, *srv, pinned_config()));
  ASSERT_TRUE(pair);
  // Each task takes its handle as a parameter and nobody keeps the task, so the handles stay held
  // until the runtime itself goes.
  spawn(ex, [](Connection c) -> asio::awaitable<void> { co_await c.closed(); }(pair->client));
  spawn(ex, [](Connection s) -> asio::awaitable<void> {
    auto d = co_await s.read_datagram();
    (void)d;
  }(pair->server));
  // Assigning an error destroys the value held before. After these three lines the test has no
  // handle left, and the runtime is dropped while the two tasks may still be waiting.
  pair = Error("released");
  srv = Error("released");
  cli = Error("released");
  own->reset();
}

}  // namespace
}  // namespace vesk::test

namespace vesk::test {
namespace {

TEST_F(QuicTransportTest, DataWrittenBeforeACloseReachesThePeerFirst) {
  auto srv = server();
  auto cli = client();
  auto pair = run(connect_pair(cli, srv, pinned_config()));
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  // 3000 bytes don't fit in one packet, so the close has several packets of data to wait for.
  const Bytes last_words = pattern(3000, 4);
  run([&]() -> asio::awaitable<void> {
    auto out = co_await s.open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    auto written = co_await out->write_all(last_words);
    EXPECT_TRUE(written);
    // Called right after the write and without finish(), so the stream has no end. That is why the
    // client reads an exact count below and not until the end.
    s.close(0, "bitti");
    // The client starts to accept and read only after the server has closed, and still has to get
    // the stream and its bytes before it sees the reason.
    auto in = co_await c.accept_uni();
    EXPECT_TRUE(in);
    if (!in) co_return;
    Bytes got(last_words.size());
    auto read = co_await in->read_exact(got);
    EXPECT_TRUE(read);
    EXPECT_TRUE(got == last_words);
    auto seen = co_await c.closed();
    EXPECT_EQ(seen.reason, "bitti");
  }());
}

}  // namespace
}  // namespace vesk::test
