// Our QUIC endpoints, pinned TLS and relay client against quic-go, an
// independent implementation (tests/interop/quicpeer).

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "relay/src/lib/relay_client.h"
#include "tests/interop/go_peer.h"
#include "tests/net/quic_fixture.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// quic-go announces DATAGRAM frames of at most 1,220 bytes: 1,217 of payload.
constexpr std::size_t kQuicGoDatagramMax = 1217;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Listening {
  unsigned short port = 0;
  Fingerprint pin{};
};

// The "LISTEN <port> <pin hex>" line of a quicpeer server mode.
std::optional<Listening> listening(GoPeer& peer) {
  // An empty result here means no line came within 30 s, so the caller's ASSERT stops the test
  // before it dials port 0.
  auto line = peer.read_line(30s);
  if (!line) return std::nullopt;
  std::istringstream in(*line);
  std::string word, pin;
  Listening l;
  // Extraction also fails for a missing field or a port above 65535, since the port is an unsigned
  // short. "LISTEN 4433 <hex>" gives port 4433 and hands the hex to parse_hex32, which has the
  // last word on the pin.
  if (!(in >> word >> l.port >> pin) || word != "LISTEN") return std::nullopt;
  auto parsed = parse_hex32(pin);
  if (!parsed) return std::nullopt;
  l.pin = *parsed;
  return l;
}

class QuicInteropTest : public QuicTest {};

// quic-go as a pinned client of our server endpoint: it echoes nothing, we do.
TEST_F(QuicInteropTest, QuicGoClientCompletesExchangeWithOurServer) {
  auto srv = server();
  GoPeer peer(VESK_QUICPEER, {"client", "-addr", "127.0.0.1:" + std::to_string(srv.local_address().port()),
                              "-pin", fingerprint_hex(identity)});
  ASSERT_TRUE(peer.started());

  // ASSERT macros expand to a plain return, which a coroutine cannot contain, so a step that later
  // ones need is an EXPECT followed by co_return. The lambda may capture by reference because run
  // blocks until the coroutine ends, while the lambda and the locals still live.
  run([&]() -> asio::awaitable<void> {
    auto accepted = co_await timeout(15s, accept_connection(srv));
    // Two layers: the outer value is missing when the 15 s run out, the inner one holds the
    // accept's own result. Both are checked before the double dereference.
    EXPECT_TRUE(accepted && *accepted) << "no connection from quic-go";
    if (!accepted || !*accepted) co_return;
    Connection conn = std::move(**accepted);

    auto bi = co_await timeout(10s, conn.accept_bi());
    EXPECT_TRUE(bi && *bi);
    if (!bi || !*bi) co_return;
    auto hello = co_await (*bi)->recv.read_to_end(1024);
    EXPECT_TRUE(hello);
    if (!hello) co_return;
    EXPECT_EQ(text_of(*hello), "hello from quic-go");
    auto echo = bytes_of("echo:" + text_of(*hello));
    auto written = co_await (*bi)->send.write_all(echo);
    EXPECT_TRUE(written);
    // Marks the end of our stream; a peer that reads to the end would keep waiting without it.
    EXPECT_TRUE((*bi)->send.finish());

    // Each datagram is answered with its echo and one as large as quic-go allows.
    int received = 0;
    for (;;) {
      auto d = co_await timeout(15s, conn.read_datagram());
      // Silence for 15 s or a closed connection ends the loop; closed() below then gives the
      // reason.
      if (!d || !*d) break;
      ++received;
      EXPECT_EQ(text_of(**d), "dg:quic-go");
      EXPECT_EQ(conn.send_datagram(bytes_of("dg-echo:" + text_of(**d))), DatagramSend::Sent);
      const auto max = conn.max_datagram_size();
      EXPECT_TRUE(max && *max <= kQuicGoDatagramMax && *max >= 1000) << max.value_or(0);
      if (max) {
        EXPECT_EQ(conn.send_datagram(Bytes(*max, 0x5a)), DatagramSend::Sent);
      }
    }
    EXPECT_GT(received, 0);
    auto reason = co_await conn.closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(reason.reason, "bitti");
  }());
  EXPECT_EQ(peer.wait(10s), std::optional<int>(0));
}

// quic-go as a pinned server our client dials.
TEST_F(QuicInteropTest, OurClientCompletesExchangeWithQuicGoServer) {
  GoPeer peer(VESK_QUICPEER, {"server"});
  ASSERT_TRUE(peer.started());
  auto at = listening(peer);
  ASSERT_TRUE(at);
  auto cli = client();

  run([&]() -> asio::awaitable<void> {
    auto connecting = cli.connect(client_config(at->pin).value(), loopback(at->port), SERVER_NAME);
    EXPECT_TRUE(connecting);
    if (!connecting) co_return;
    auto established = co_await timeout(10s, connecting->established());
    // There is an error to print only when the handshake itself failed in time; after a timeout
    // the message stays empty.
    EXPECT_TRUE(established && *established) << (established && !*established ? established->error().describe() : "");
    if (!established || !*established) co_return;
    Connection conn = std::move(**established);

    auto bi = co_await conn.open_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    auto written = co_await bi->send.write_all(bytes_of("hello from vesk"));
    EXPECT_TRUE(written);
    EXPECT_TRUE(bi->send.finish());
    auto reply = co_await timeout(10s, bi->recv.read_to_end(1024));
    EXPECT_TRUE(reply && *reply);
    if (reply && *reply) {
      EXPECT_EQ(text_of(**reply), "echo:hello from vesk");
    }

    bool echoed = false, big_taken = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Datagrams may be lost, so both kinds are sent again each round until both answers have come
    // or 10 s have passed.
    while ((!echoed || !big_taken) && std::chrono::steady_clock::now() < deadline) {
      const auto max = conn.max_datagram_size();
      EXPECT_TRUE(max && *max <= kQuicGoDatagramMax && *max >= 1000) << max.value_or(0);
      if (!max) break;
      EXPECT_EQ(conn.send_datagram(bytes_of("dg:vesk")), DatagramSend::Sent);
      EXPECT_EQ(conn.send_datagram(Bytes(*max, 0xa5)), DatagramSend::Sent);
      // Takes answers until 50 ms pass without one, then lets the outer loop send again.
      for (;;) {
        auto d = co_await timeout(50ms, conn.read_datagram());
        if (!d || !*d) break;
        const auto text = text_of(**d);
        if (text == "dg-echo:dg:vesk") echoed = true;
        // "big:1217" leaves "1217" after the first four characters, which passes as 1217 <= 1217.
        // The last such answer decides.
        if (text.starts_with("big:")) big_taken = std::stoul(text.substr(4)) <= kQuicGoDatagramMax;
      }
    }
    EXPECT_TRUE(echoed);
    EXPECT_TRUE(big_taken);
    // Checked before our own close ends the connection. The text after << is evaluated only on
    // failure, when there is a reason to dereference.
    EXPECT_FALSE(conn.close_reason()) << conn.close_reason()->text();
    conn.close(0, "bitti");
    // Gives the close up to 2 s to leave, so that the peer hears "bitti" instead of waiting on a
    // silent connection.
    co_await timeout(2s, cli.closes_sent());
  }());
  EXPECT_EQ(peer.wait(10s), std::optional<int>(0));
}

// Our relay client registering at a relay built on quic-go.
TEST_F(QuicInteropTest, RelayClientRegistersAtQuicGoRelay) {
  // The peer gets this id as decimal text, 1234605616436508552, and our client as an integer; the
  // two must name the same host.
  constexpr std::uint64_t kHostId = 0x1122334455667788;
  GoPeer peer(VESK_QUICPEER, {"relay", "-host-id", std::to_string(kHostId), "-token", "belirteç-1"});
  ASSERT_TRUE(peer.started());
  auto at = listening(peer);
  ASSERT_TRUE(at);
  auto endpoint = relay_client_endpoint(executor(), loopback());
  ASSERT_TRUE(endpoint) << endpoint.error().describe();

  run([&]() -> asio::awaitable<void> {
    auto relay = co_await timeout(10s, zividav_relay(*endpoint, loopback(at->port), at->pin));
    EXPECT_TRUE(relay && *relay) << (relay && !*relay ? relay->error().describe() : "");
    if (!relay || !*relay) co_return;
    // The ç makes the token 11 bytes of UTF-8 for 10 characters, so a length counted in characters
    // would cut it short.
    auto registered = co_await timeout(10s, register_host(**relay, kHostId, "belirteç-1"));
    EXPECT_TRUE(registered && *registered) << (registered && !*registered ? registered->error().describe() : "");
    (*relay)->close(0, "bitti");
    co_await timeout(2s, endpoint->closes_sent());
  }());
  EXPECT_EQ(peer.wait(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace vesk::test
