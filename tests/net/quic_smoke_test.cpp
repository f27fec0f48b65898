/*
 * Takes one client and one server through a whole connection: handshake, a bidirectional stream, a
 * datagram and a close with a reason. The steps share one coroutine and build on each other, so
 * the close comes last, after the server has read all that was sent.
 */
#include <gtest/gtest.h>

#include "tests/net/quic_fixture.h"

namespace vesk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST_F(QuicTest, HandshakeStreamsAndDatagramsBothWays) {
  auto srv = server();
  auto cli = client();
  run([&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(cli, srv, pinned_config());
    EXPECT_TRUE(pair) << pair.error().describe();
    if (!pair) co_return;
    auto& [c, s] = *pair;

    auto bi = co_await c.open_bi();
    EXPECT_TRUE(bi);
    Bytes hello{1, 2, 3, 4, 5};
    {
      auto awaited = co_await bi->send.write_all(hello);
      EXPECT_TRUE(awaited);
    }
    // A peer learns of a stream from its first bytes, so this accept can only complete because the
    // client wrote before it.
    auto incoming = co_await s.accept_bi();
    EXPECT_TRUE(incoming);
    Bytes got(5);
    {
      auto awaited = co_await incoming->recv.read_exact(got);
      EXPECT_TRUE(awaited);
    }
    EXPECT_EQ(got, hello);

    EXPECT_EQ(c.send_datagram(hello), DatagramSend::Sent);
    auto d = co_await s.read_datagram();
    EXPECT_TRUE(d);
    if (d) {
      EXPECT_EQ(*d, hello);
    }

    c.close(0, "bitti");
    auto reason = co_await s.closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(reason.reason, "bitti");
  }());
}

}  // namespace
}  // namespace vesk::test
