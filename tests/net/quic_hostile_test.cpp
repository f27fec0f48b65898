// A server endpoint against peers that do not play fair: clients that never
// finish their handshakes, open streams nobody accepts, or flood empty
// datagrams. None of them may lock others out or make us hold unbounded state.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/src/lib/quic_core.h"
#include "base/log.h"
#include "net/src/lib/refusal_log.h"
#include "tests/net/quic_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/retry_only_socket.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits on the test's thread, while the runtime's workers go on.
bool eventually(const std::function<bool()>& ready, Clock::duration limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class QuicHostileTest : public QuicTest {
 protected:
  // A client endpoint that sends but never hears an answer.
  Endpoint deaf_client() {
    auto udp = bind_udp_socket(executor(), loopback());
    EXPECT_TRUE(udp);
    auto socket = std::make_shared<LossySocket>(std::move(udp).value());
    socket->deaf = true;
    auto endpoint = client_endpoint_on(executor(), socket);
    EXPECT_TRUE(endpoint);
    return std::move(endpoint).value();
  }

  Result<ConnectedPair> pair_with(Endpoint& cli, Endpoint& srv_out, TransportSettings t) {
    auto config = server_config(identity);
    EXPECT_TRUE(config);
    config->transport = std::make_shared<const TransportSettings>(t);
    srv_out = server(*config);
    auto client_config = pinned_config();
    client_config.transport = std::make_shared<const TransportSettings>(t);
    return run(connect_pair(cli, srv_out, client_config));
  }
};

class HalfOpenHandshakes : public QuicHostileTest, public ::testing::WithParamInterface<int> {};

// Half-open attempts (their answers go nowhere, as with spoofed sources) must
// neither fill the accept queue nor hold a real client for the idle timeout.
TEST_P(HalfOpenHandshakes, RealClientStillGetsInQuickly) {
  auto srv = server();
  auto attacker = deaf_client();
  std::vector<Connecting> pending;
  for (int i = 0; i < GetParam(); ++i) {
    auto connecting = attacker.connect(pinned_config(), srv.local_address(), SERVER_NAME);
    ASSERT_TRUE(connecting);
    pending.push_back(std::move(connecting).value());
  }
  run(sleep(300ms));  // their Initials reach the server

  auto cli = client();
  const auto start = Clock::now();
  auto pair = run(timeout(2 * quic_detail::SERVER_HANDSHAKE_TIMEOUT, connect_pair(cli, srv, pinned_config())));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(pair) << "no handshake";
  ASSERT_TRUE(*pair) << pair->error().describe();
  // Not held until the pending attempts time out; how quickly it gets in
  // is bench_app_login_under_attack's figure, not a test's.
  EXPECT_LT(took, quic_detail::SERVER_HANDSHAKE_TIMEOUT / 2);
  EXPECT_EQ((*pair)->server.remote_address(), cli.local_address());
}

INSTANTIATE_TEST_SUITE_P(Pending, HalfOpenHandshakes, ::testing::Values(64, 200));

// Several hundred handshakes from one address that answer Retry and then go
// silent: the address gets its share and no more, so a client from another
// address is let in at once (after a Retry of its own).
TEST_F(QuicHostileTest, ValidatedHalfOpenHandshakesFromOneAddressLeaveRoomForAnother) {
  auto refusals = std::make_shared<RefusalLog>();
  auto config = server_config(identity);
  ASSERT_TRUE(config);
  auto srv_socket = bind_udp_socket(executor(), loopback());
  ASSERT_TRUE(srv_socket);
  auto made = server_endpoint_on(executor(), *config, std::move(srv_socket).value(), refusals);
  ASSERT_TRUE(made);
  Endpoint srv = std::move(made).value();

  auto udp = bind_udp_socket(executor(), {asio::ip::make_address("127.0.0.2"), 0});
  ASSERT_TRUE(udp);
  auto attacker =
      client_endpoint_on(executor(), std::make_shared<RetryOnlySocket>(std::move(udp).value()));
  ASSERT_TRUE(attacker);
  std::vector<Connecting> pending;
  for (int i = 0; i < 400; ++i) {
    auto connecting = attacker->connect(pinned_config(), srv.local_address(), SERVER_NAME);
    ASSERT_TRUE(connecting);
    pending.push_back(std::move(connecting).value());
  }
  run(sleep(500ms));  // Initials, Retries and the Initials with tokens

  auto cli = client_endpoint(executor(), {asio::ip::make_address("127.0.0.3"), 0});
  ASSERT_TRUE(cli);
  const auto start = Clock::now();
  auto pair = run(timeout(2 * quic_detail::SERVER_HANDSHAKE_TIMEOUT, connect_pair(*cli, srv, pinned_config())));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(pair) << "no handshake";
  ASSERT_TRUE(*pair) << pair->error().describe();
  // Not held until the pending attempts time out; how quickly it gets in
  // is bench_app_login_under_attack's figure, not a test's.
  EXPECT_LT(took, quic_detail::SERVER_HANDSHAKE_TIMEOUT / 2);
  EXPECT_EQ((*pair)->server.remote_address(), cli->local_address());
  EXPECT_GT(refusals->count(Refusal::SourceHandshakes), 0u);
  EXPECT_EQ(refusals->count(Refusal::Handshakes), 0u);
}

// A client socket that hears nothing, as with a spoofed source, but notes
// whether the server sent it a Retry.
class DeafRetryWatch final : public DatagramSocket {
 public:
  explicit DeafRetryWatch(std::unique_ptr<DatagramSocket> inner) : inner_(std::move(inner)) {}
  Status send_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& to) override {
    return inner_->send_packet(packet, to);
  }
  Result<std::optional<ReceivedPacket>> receive_packet(std::span<std::uint8_t> buffer,
                                                       std::function<void()> wake) override {
    for (;;) {
      auto got = inner_->receive_packet(buffer, wake);
      if (!got || !*got) return got;
      if ((*got)->size > 0 && (buffer[0] & 0xF0) == 0xF0) retried = true;  // long header, type Retry
    }
  }
  asio::ip::udp::endpoint local_address() const override { return inner_->local_address(); }

  std::atomic<bool> retried{false};

 private:
  std::unique_ptr<DatagramSocket> inner_;
};

// Failed handshakes are logged against an address only once it has answered
// a Retry: anyone can put another's address on an Initial. Clients that pin
// another certificate fail their handshakes; while the server is quiet they
// get no Retry and are logged under no address; while half-open handshakes
// from elsewhere fill it, they get Retries, answer them and are logged
// against their address.
TEST_F(QuicHostileTest, FailedHandshakesNameOnlyAProvenAddress) {
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "quiet");
    LogCapture capture(log::net());
    auto refusals = std::make_shared<RefusalLog>();
    auto config = server_config(identity);
    ASSERT_TRUE(config);
    auto srv_socket = bind_udp_socket(executor(), loopback());
    ASSERT_TRUE(srv_socket);
    auto made = server_endpoint_on(executor(), *config, std::move(srv_socket).value(), refusals);
    ASSERT_TRUE(made);
    Endpoint srv = std::move(made).value();
    // Accepts, passing over failed handshakes (which counts them), until stopped.
    TaskHandle<Result<Connection>> accepting = spawn(executor(), accept_established(srv));

    // Busy: each of two silent addresses holds its share of half-open
    // handshakes (it is sent a Retry past it), which makes the threshold.
    std::vector<Endpoint> silent;
    std::vector<Connecting> half_open;
    for (const char* address : {"127.0.0.3", "127.0.0.4"}) {
      if (!busy) break;
      auto udp = bind_udp_socket(executor(), {asio::ip::make_address(address), 0});
      ASSERT_TRUE(udp);
      auto socket = std::make_shared<DeafRetryWatch>(std::move(udp).value());
      auto endpoint = client_endpoint_on(executor(), socket);
      ASSERT_TRUE(endpoint);
      for (std::size_t i = 0; i <= quic_detail::SOURCE_HANDSHAKE_LIMIT; ++i) {
        auto connecting = endpoint->connect(pinned_config(), srv.local_address(), SERVER_NAME);
        ASSERT_TRUE(connecting);
        half_open.push_back(std::move(connecting).value());
      }
      ASSERT_TRUE(eventually([&] { return socket->retried.load(); }));
      silent.push_back(std::move(endpoint).value());
    }
    static_assert(2 * quic_detail::SOURCE_HANDSHAKE_LIMIT >= quic_detail::RETRY_THRESHOLD);

    auto cli = client_endpoint(executor(), {asio::ip::make_address("127.0.0.2"), 0});
    ASSERT_TRUE(cli);
    Fingerprint wrong = identity.fingerprint;
    wrong[0] ^= 0xFF;
    auto wrong_config = client_config(wrong);
    ASSERT_TRUE(wrong_config);
    std::vector<Connecting> failing;
    for (int i = 0; i < 3; ++i) {
      auto connecting = cli->connect(*wrong_config, srv.local_address(), SERVER_NAME);
      ASSERT_TRUE(connecting);
      failing.push_back(std::move(connecting).value());
    }
    EXPECT_TRUE(eventually([&] { return refusals->count(Refusal::HandshakeFailed) >= 3; }));
    if (busy) {
      EXPECT_EQ(capture.count("127.0.0.2 (handshake başarısız"), 1u);
    } else {
      EXPECT_EQ(capture.count("127.0.0.2"), 0u);
      EXPECT_EQ(capture.count(std::string(UNPROVEN_SOURCE) + " (handshake başarısız"), 1u);
    }
    accepting.abort();
    [[maybe_unused]] auto stopped = run(accepting.join());
    failing.clear();
    half_open.clear();
    cli->close(0, "");
    for (auto& e : silent) e.close(0, "");
    srv.close(0, "");
  }
}

// Streams the server application never accepts: at most the initial stream
// credit is ever open, only a bounded number are queued, and credit comes
// back one by one as the application accepts.
TEST_F(QuicHostileTest, UnacceptedStreamsAreBoundedAndCreditFollowsAccepts) {
  auto cli = client();
  Endpoint srv;
  auto pair = pair_with(cli, srv, TransportSettings{});
  ASSERT_TRUE(pair) << pair.error().describe();
  auto& [c, s] = *pair;

  // Opens, writes one byte and finishes until the client runs out of credit.
  auto open_all = [&](int at_most) {
    return run([](Connection c, int at_most) -> asio::awaitable<int> {
      int opened = 0;
      for (; opened < at_most; ++opened) {
        auto stream = co_await timeout(300ms, c.open_uni());
        if (!stream) break;
        EXPECT_TRUE(*stream);
        if (!*stream) break;
        const std::uint8_t byte = 7;
        auto written = co_await (*stream)->write_all({&byte, 1});
        EXPECT_TRUE(written);
        EXPECT_TRUE((*stream)->finish());
      }
      co_return opened;
    }(c, at_most));
  };
  auto accept_all = [&] {
    return run([](Connection s) -> asio::awaitable<int> {
      int accepted = 0;
      for (;;) {
        auto stream = co_await timeout(300ms, s.accept_uni());
        if (!stream || !*stream) break;
        auto body = co_await (*stream)->read_to_end(16);
        EXPECT_TRUE(body && body->size() == 1);
        ++accepted;
      }
      co_return accepted;
    }(s));
  };

  EXPECT_EQ(open_all(1000), 100);  // the initial credit and not one more
  EXPECT_EQ(accept_all(), static_cast<int>(quic_detail::INCOMING_STREAM_LIMIT));
  // The refused ones gave nothing back; each accepted one gave one stream.
  EXPECT_EQ(open_all(1000), static_cast<int>(quic_detail::INCOMING_STREAM_LIMIT));
  EXPECT_EQ(accept_all(), static_cast<int>(quic_detail::INCOMING_STREAM_LIMIT));
}

// Empty datagrams cost memory too: the receive buffer charges each entry.
TEST_F(QuicHostileTest, EmptyDatagramsAreChargedAgainstTheReceiveBuffer) {
  TransportSettings t;
  t.datagram_rx_buffer = 64'000;
  auto cli = client();
  Endpoint srv;
  auto pair = pair_with(cli, srv, t);
  ASSERT_TRUE(pair) << pair.error().describe();
  auto& [c, s] = *pair;
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(c.send_datagram({}), DatagramSend::Sent);
  const int queued = run([](Connection s) -> asio::awaitable<int> {
    co_await sleep(500ms);  // delivery on loopback, while nobody reads
    int n = 0;
    for (;;) {
      auto d = co_await timeout(100ms, s.read_datagram());
      if (!d || !*d) break;
      EXPECT_TRUE((*d)->empty());
      ++n;
    }
    co_return n;
  }(s));
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, 64'000 / static_cast<int>(quic_detail::DATAGRAM_ENTRY_COST));
}

}  // namespace
}  // namespace vesk::test
