/*
 * Drives the relay client against a TestRelay whose answers each test can set: dialing,
 * registering a host, requesting a session, announcing it to the host and exchanging datagrams. A
 * session needs an order: the host registers, the viewer requests the same id, and both sides then
 * learn one session id. The fixture owns the runtime, the relay and the endpoints dialed from, and
 * its run turns a coroutine into a blocking call. Failures are mostly checked by their exact
 * message.
 */
#include "relay/src/lib/relay_client.h"

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/runtime.h"
#include "tests/support/test_relay.h"

namespace vesk {
namespace {

using Bytes = std::vector<std::uint8_t>;
using M = RelayMessage;
using test::TestRelay;
using test::TestRelayOptions;

constexpr std::uint64_t kHostId = 0x0102030405060708;

// Puts the session id in front as eight bytes, high byte first: id 5 gives seven zeros and a 5,
// then the payload.
Bytes prefixed(std::uint64_t session_id, const Bytes& payload) {
  Bytes out;
  for (int k = 7; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(session_id >> (8 * k)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create(4);
    ASSERT_TRUE(made);
    runtime_ = std::move(made).value();
  }

  // Closes, flushes, then releases. The runtime goes last because the endpoints were created on
  // its executor.
  void TearDown() override {
    for (auto& endpoint : endpoints_) endpoint.close(0, "bitti");
    run([](std::vector<Endpoint> endpoints) -> asio::awaitable<void> {
      for (const auto& endpoint : endpoints) {
        // Waits for one endpoint at a time, so three endpoints take at most about three times the
        // limit. A flush that runs out of time does not fail the test.
        const bool flushed = co_await timeout(CLOSE_FLUSH_LIMIT, endpoint.closes_sent());
        (void)flushed;
      }
    }(endpoints_));
    endpoints_.clear();
    relay_.reset();
    runtime_.reset();
  }

  void start_relay(TestRelayOptions options = {}) {
    auto started = TestRelay::start(std::move(options));
    ASSERT_TRUE(started) << started.error().describe();
    relay_ = std::move(started).value();
  }

  // Blocks the test's thread until the task ends, so a wait that needs a later step of the same
  // test has to be spawned instead.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime_->block_on(std::move(task));
  }

  // Port 0 lets the system pick a free port. The reference points into endpoints_ and holds until
  // the next call, whose push_back may move the elements.
  Endpoint& new_endpoint() {
    auto endpoint = relay_client_endpoint(runtime_->executor(), {asio::ip::address_v4::any(), 0});
    EXPECT_TRUE(endpoint) << endpoint.error().describe();
    endpoints_.push_back(std::move(endpoint).value());
    return endpoints_.back();
  }

  Result<Connection> dial(asio::ip::udp::endpoint address, Fingerprint pin) {
    return run(zividav_relay(new_endpoint(), address, pin));
  }

  // A connection to the test relay; the test fails when there is none.
  Connection dial_relay() {
    auto connection = dial(relay_->address(), relay_->pin());
    EXPECT_TRUE(connection) << connection.error().describe();
    // ASSERT_TRUE needs a void function, so a failed dial is recorded above and an empty
    // Connection returned here.
    return connection ? *connection : Connection{};
  }

  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<TestRelay> relay_;
  std::vector<Endpoint> endpoints_;
};

// Compares whole settings objects, so fields not set here are expected at their defaults. A
// keep-alive interval of 3 seconds fits ten times into the idle timeout of 30.
TEST(RelayTransport, ValuesOfEveryRelayConnection) {
  TransportSettings expected;
  expected.keep_alive = std::chrono::seconds(3);
  expected.idle_timeout = std::chrono::seconds(30);
  expected.datagram_rx_buffer = 1'048'576;
  // Room for the inner connection's whole send queue and its overhead.
  expected.datagram_tx_buffer = 4'194'304;
  expected.congestion_control = CongestionControl::Bbr;
  EXPECT_EQ(*relay_transport_config(), expected);
}

TEST_F(RelayClientTest, ViewerIsPairedWithARegisteredHostAndDatagramsCrossWithoutThePrefix) {
  start_relay(TestRelayOptions{.accepted_tokens = std::set<std::string>{"anahtar"}});
  Connection host = dial_relay();
  Connection viewer = dial_relay();

  Status registered = run(register_host(host, kHostId, "anahtar"));
  ASSERT_TRUE(registered) << registered.error().describe();
  // Spawned before the request, so the host can wait while run blocks on the viewer's side.
  auto announced = spawn(runtime_->executor(), wait_for_session(host));
  auto session = run(request_session(viewer, kHostId, "anahtar"));
  ASSERT_TRUE(session) << session.error().describe();
  auto host_session = run(announced.join());
  // Three layers to unwrap: whether the task delivered an outcome, whether the wait succeeded, and
  // the session id.
  ASSERT_TRUE(host_session.has_value());
  ASSERT_TRUE(*host_session) << host_session->error().describe();
  EXPECT_EQ(**host_session, *session);

  // The receiver takes each datagram whole, even one that looks like a prefix.
  const Bytes to_viewer = prefixed(*session, {0xC0, 1, 2, 3});
  // 17 bytes leave and 9 arrive: the first prefix is stripped, the second is payload and must
  // stay.
  const Bytes to_host = prefixed(*session, prefixed(*session, {9}));
  ASSERT_EQ(host.send_datagram(to_viewer), DatagramSend::Sent);
  auto at_viewer = run(viewer.read_datagram());
  ASSERT_TRUE(at_viewer) << at_viewer.error().describe();
  EXPECT_EQ(*at_viewer, Bytes(to_viewer.begin() + 8, to_viewer.end()));
  ASSERT_EQ(viewer.send_datagram(to_host), DatagramSend::Sent);
  auto at_host = run(host.read_datagram());
  ASSERT_TRUE(at_host) << at_host.error().describe();
  EXPECT_EQ(*at_host, Bytes(to_host.begin() + 8, to_host.end()));
}

// One relay setup with the texts both client calls must give. request_error is set in each case,
// since no case grants a session.
struct ReplyCase {
  const char* name;
  TestRelayOptions options;
  std::string register_error;  // empty: registration succeeds
  std::string request_error;
};

TEST_F(RelayClientTest, RelayAnswersBecomeTheirErrorTexts) {
  const std::vector<ReplyCase> cases = {
      {"token refused",
       {.accepted_tokens = std::set<std::string>{"doğru"},
        .rejection_reason = "anahtar \"geçersiz\""},
       "röle reddetti: anahtar \"geçersiz\"",
       "röle reddetti: anahtar \"geçersiz\""},
      {"host not found answers register",
       {.register_reply = M{M::HostNotFound{}}, .session_reply = M{M::Registered{}}},
       "beklenmeyen yanıt (register): HostNotFound",
       "beklenmeyen (viewer session): Registered"},
      {"session ready answers register, register answers request",
       {.register_reply = M{M::SessionReady{5}}, .session_reply = M{M::Register{7, "t\n"}}},
       "beklenmeyen yanıt (register): SessionReady { session_id: 5 }",
       "beklenmeyen (viewer session): Register { host_id: 7, token: \"t\\n\" }"},
      {"relay refuses the request itself",
       {.session_reply = M{M::Rejected{"bakımda"}}},
       "",
       "röle reddetti: bakımda"},
      {"nobody registered under the id", {}, "", "host çevrimiçi değil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_relay(c.options);
    Connection host = dial_relay();
    // Registers one id above the one requested below, so in the last case a host is online and the
    // viewer still finds none. The token differs from the one accepted in the first case.
    Status registered = run(register_host(host, kHostId + 1, "yanlış"));
    if (c.register_error.empty()) {
      EXPECT_TRUE(registered) << registered.error().describe();
    } else {
      ASSERT_FALSE(registered);
      EXPECT_EQ(registered.error().message(), c.register_error);
    }
    auto session = run(request_session(dial_relay(), kHostId, "yanlış"));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), c.request_error);
    relay_->stop();
  }
}

TEST_F(RelayClientTest, HostGetsAnUnexpectedAnnouncementAsItsDebugForm) {
  start_relay({.host_announcement = M{M::Rejected{"yok"}}});
  Connection host = dial_relay();
  Status registered = run(register_host(host, kHostId, ""));
  ASSERT_TRUE(registered) << registered.error().describe();
  // The host begins to wait after the viewer has its answer, so an announcement sent in between
  // must still be found on the connection.
  auto session = run(request_session(dial_relay(), kHostId, ""));
  ASSERT_TRUE(session) << session.error().describe();
  auto announced = run(wait_for_session(host));
  ASSERT_FALSE(announced);
  EXPECT_EQ(announced.error().message(),
            "beklenmeyen (host session): Rejected { reason: \"yok\" }");
}

TEST_F(RelayClientTest, RegistrationEndsWithTheHostsConnection) {
  start_relay();
  Connection host = dial_relay();
  Status registered = run(register_host(host, kHostId, ""));
  ASSERT_TRUE(registered) << registered.error().describe();
  ASSERT_TRUE(relay_->wait_for_registration(kHostId));
  host.close(0, "iptal");
  // Without this wait the viewer's request could overtake the close and still find the host
  // registered.
  ASSERT_TRUE(relay_->wait_for_closed_connections(1));
  const auto closed = relay_->closed_connections();
  EXPECT_EQ(closed.front().kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(closed.front().reason, "iptal");

  auto session = run(request_session(dial_relay(), kHostId, ""));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "host çevrimiçi değil");
}

TEST_F(RelayClientTest, ConnectFailures) {
  start_relay();
  Fingerprint other = relay_->pin();
  // One flipped bit in the last of the 32 bytes: a comparison of just a leading part of the pin
  // would let it pass.
  other[31] ^= 1;
  auto foreign = dial(relay_->address(), other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "relay handshake/pin");

  // The relay endpoint is bound to IPv4.
  auto v6 = dial({asio::ip::address_v6::loopback(), relay_->address().port()}, relay_->pin());
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "relay bağlantısı başlatılamadı");

  // The relay still serves a client with the right pin.
  EXPECT_TRUE(dial_relay());
}

TEST_F(RelayClientTest, AWaitingHostLearnsThatTheRelayWentAway) {
  start_relay();
  Connection host = dial_relay();
  Status registered = run(register_host(host, kHostId, ""));
  ASSERT_TRUE(registered) << registered.error().describe();
  auto announced = spawn(runtime_->executor(), wait_for_session(host));
  // Whether the stop comes before or after the spawned wait begins, the wait must end with an
  // error instead of hanging.
  relay_->stop();
  auto outcome = run(announced.join());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  const auto reason = host.close_reason();
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->reason, "relay kapandı");
}

TEST_F(RelayClientTest, DatagramKnobsShapeWhatPeersMaySend) {
  start_relay({.datagrams = false});
  EXPECT_FALSE(dial_relay().max_datagram_size().has_value());
  relay_->stop();

  start_relay({.max_datagram_frame = 1100});
  const auto limit = dial_relay().max_datagram_size();
  ASSERT_TRUE(limit.has_value());
  // 1100 bounds the whole frame, and part of it goes to framing, so the payload room is strictly
  // smaller.
  EXPECT_LT(*limit, 1100u);
}

}  // namespace
}  // namespace vesk
