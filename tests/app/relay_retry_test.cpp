// An unattended relay host that has to find its relay: a name that resolves
// late, addresses of both families, a relay that keeps refusing, and one that
// drops the host and takes it back. The retry pauses run on a clock the test
// drives, so no test waits them out.

#include <gtest/gtest.h>

#include <asio/ip/address_v6.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "app/src/relay/relay_retry.h"
#include "base/runtime.h"
#include "net/src/lib/udp_socket.h"
#include "tests/app/relay_fixture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// Time that moves only when the host pauses: each sleep adds its length.
struct DrivenClock {
  std::shared_ptr<std::atomic<std::int64_t>> elapsed_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);

  RetryClock clock() const {
    return {
        [elapsed = elapsed_ms] {
          return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed->load()));
        },
        [elapsed = elapsed_ms](std::chrono::steady_clock::duration pause) {
          *elapsed += std::chrono::duration_cast<std::chrono::milliseconds>(pause).count();
          return vesk::sleep(0ms);
        }};
  }
  std::int64_t minutes() const { return elapsed_ms->load() / 60'000; }
};

// A resolver that answers from a list the test sets, and notes when (on the
// driven clock) each attempt asked.
struct ScriptedResolver {
  struct State {
    std::mutex mutex;
    std::vector<asio::ip::udp::endpoint> answer;
    int unresolved_first = 0;  // calls that find nothing before the answer
    std::vector<std::int64_t> asked_at_ms;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  RelayResolver resolver(const DrivenClock& clock) const {
    return [state = state, elapsed = clock.elapsed_ms](const std::string&) {
      std::lock_guard lock(state->mutex);
      state->asked_at_ms.push_back(elapsed->load());
      if (state->unresolved_first > 0) {
        --state->unresolved_first;
        return std::vector<asio::ip::udp::endpoint>{};
      }
      return state->answer;
    };
  }
  std::size_t calls() const {
    std::lock_guard lock(state->mutex);
    return state->asked_at_ms.size();
  }
  std::vector<std::int64_t> asked_at_ms() const {
    std::lock_guard lock(state->mutex);
    return state->asked_at_ms;
  }
};

bool has_ipv6_loopback() {
  auto runtime = Runtime::create(1);
  if (!runtime) return false;
  auto socket = bind_udp_socket((*runtime)->executor(), {asio::ip::address_v6::loopback(), 0});
  return static_cast<bool>(socket);
}

class RelayRetryTest : public test::RelayFixture {
 protected:
  RelayHostHandle start_unattended(
      std::chrono::steady_clock::duration address_limit = RELAY_ADDRESS_LIMIT) {
    RelayRetryOptions retry{resolver.resolver(clock), clock.clock(), {}, address_limit};
    return start_relay_host("röle.örnek:7879", relay->pin(), "anahtar", "123456", true,
                            HostEnvironment{dir.path(), HostSessionOptions{doubles.host_media()}},
                            {}, std::move(retry));
  }
  void stop(const RelayHostHandle& host) {
    host.stop_hosting();
    ASSERT_TRUE(eventually([&] { return host_ended(host); }));
  }
  static bool retrying_with(const RelayHostHandle& host, const std::string& text) {
    const HostStatus status = host.status->get();
    return status.kind == HostStatus::Kind::Error && status.text == text && status.retry_at;
  }

  DrivenClock clock;
  ScriptedResolver resolver;
};

TEST_F(RelayRetryTest, NameThatResolvesLateIsRegisteredOnceItDoes) {
  start_relay();
  resolver.state->answer = {relay->address()};
  resolver.state->unresolved_first = 3;
  RelayHostHandle host = start_unattended();
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));
  EXPECT_EQ(resolver.calls(), 4u);
  ASSERT_TRUE(eventually([&] { return host.status->get() == HostStatus::waiting(); }));
  // Three pauses of about 1, 2 and 4 s went by on the driven clock.
  EXPECT_GE(clock.elapsed_ms->load(), 5'600);
  EXPECT_LE(clock.elapsed_ms->load(), 8'400);
  stop(host);
}

TEST_F(RelayRetryTest, ShowsWhyAndWhenItTriesAgain) {
  start_relay();
  resolver.state->unresolved_first = 1'000'000;
  RelayHostHandle host = start_unattended();
  ASSERT_TRUE(
      eventually([&] { return retrying_with(host, "röle adresi çözülemedi: röle.örnek:7879"); }));
  const auto at = *host.status->get().retry_at;
  EXPECT_GT(at, std::chrono::system_clock::now() - 1min);
  EXPECT_LT(at, std::chrono::system_clock::now() + 2min);
  EXPECT_FALSE(host_ended(host));
  stop(host);
}

// Each address is tried from an endpoint of its own family: an IPv6 answer
// first reaches a relay on ::1, and falls through to 127.0.0.1 when nothing
// answers there.
TEST_F(RelayRetryTest, TriesEachAddressWithItsOwnFamily) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  struct Case {
    const char* name;
    asio::ip::address relay_at;
  };
  const Case cases[] = {{"relay on ::1", asio::ip::address_v6::loopback()},
                        {"relay on 127.0.0.1", asio::ip::address_v4::loopback()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_relay({.address = c.relay_at});
    const auto port = relay->address().port();
    resolver.state->answer = {{asio::ip::address_v6::loopback(), port},
                              {asio::ip::address_v4::loopback(), port}};
    RelayHostHandle host = start_unattended(1s);
    ASSERT_TRUE(relay->wait_for_registration(host_id_of(host), 60s));
    stop(host);
    relay.reset();
  }
}

TEST_F(RelayRetryTest, RelayViewerAndShareHostReachAnIpv6Relay) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  start_relay({.address = asio::ip::address_v6::loopback()});
  const std::string address = "[::1]:" + std::to_string(relay->address().port());
  RelayHostHandle host = start_host_at(address, relay->pin());
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));
  auto cancel = oneshot<Unit>();
  ViewerHandle viewer =
      start_viewer_at(address, relay->pin(), code_of(host), std::move(cancel.second));
  ASSERT_TRUE(eventually([&] { return host.approval_pending->load(); }));
  host.answer_approval(true);
  ASSERT_TRUE(eventually([&] { return kind(viewer) == ViewerStatus::Kind::Zividaved; }))
      << viewer.status->get().text;
  viewer.stop->store(true);
  ASSERT_TRUE(eventually([&] { return viewer_ended(viewer) && host_ended(host); }));
}

// A relay that refuses every time gets fewer and fewer attempts: about six in
// the first minute, then about one a minute.
TEST_F(RelayRetryTest, RefusingRelayIsTriedLessAndLessOften) {
  start_relay({.accepted_tokens = std::set<std::string>{"başka"}, .rejection_reason = "dolu"});
  resolver.state->answer = {relay->address()};
  RelayHostHandle host = start_unattended();
  ASSERT_TRUE(eventually([&] { return clock.minutes() >= 20; }, 300s));
  stop(host);
  EXPECT_TRUE(retrying_with(host, "röle reddetti: dolu"));

  std::map<std::int64_t, int> per_minute;
  for (const std::int64_t at : resolver.asked_at_ms()) ++per_minute[at / 60'000];
  EXPECT_GE(per_minute[0], 5);
  EXPECT_LE(per_minute[0], 7);
  int later = 0;
  for (std::int64_t minute = 3; minute < 20; ++minute) {
    EXPECT_LE(per_minute[minute], 2) << "minute " << minute;
    if (minute >= 10) later += per_minute[minute];
  }
  // Pauses of 48 to 72 s once the back-off is at its longest.
  EXPECT_GE(later, 8);
  EXPECT_LE(later, 13);
  EXPECT_EQ(relay->registrations(), 0u);
}

// The relay forgets the host and refuses its token for a while, then takes it
// again: the host registers again, starting from short pauses.
TEST_F(RelayRetryTest, TokenRefusedForAWhileIsRegisteredAgain) {
  start_relay();
  resolver.state->answer = {relay->address()};
  RelayHostHandle host = start_unattended();
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));
  ASSERT_EQ(relay->registrations(), 1u);

  relay->set_accepted_tokens(std::set<std::string>{"başka"});
  relay->drop_hosts();
  const std::uint64_t before = relay->register_requests();
  ASSERT_TRUE(eventually([&] { return relay->register_requests() >= before + 3; }));
  ASSERT_TRUE(
      eventually([&] { return retrying_with(host, "röle reddetti: erişim anahtarı geçersiz"); }));

  relay->set_accepted_tokens(std::nullopt);
  ASSERT_TRUE(relay->wait_for_registration(host_id_of(host)));
  EXPECT_EQ(relay->registrations(), 2u);
  ASSERT_TRUE(eventually([&] { return host.status->get() == HostStatus::waiting(); }));
  stop(host);
}

TEST(RetryBackoff, DoublesToAMinuteWithJitterAndStartsOverAfterReset) {
  struct Case {
    double draw;
    std::vector<std::chrono::milliseconds> pauses;
  };
  const Case cases[] = {
      {0.5, {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {0.0, {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 48s, 48s}},
      {1.0, {1200ms, 2400ms, 4800ms, 9600ms, 19200ms, 38400ms, 72s, 72s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    RetryBackoff backoff([draw = c.draw] { return draw; });
    for (const auto expected : c.pauses) EXPECT_EQ(backoff.next(), expected);
    backoff.reset();
    EXPECT_EQ(backoff.next(), c.pauses[0]);
  }
  RetryBackoff random;
  for (int i = 0; i < 100; ++i) {
    const auto pause = random.next();
    EXPECT_GE(pause, 800ms);
    EXPECT_LE(pause, 72s);
  }
}

}  // namespace
}  // namespace vesk
