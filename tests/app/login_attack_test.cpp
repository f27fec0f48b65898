// Logins before anyone has logged in: places per source and in all, and a
// real direct host that one address attacks while another logs in. The two
// addresses are 127.0.0.2 and 127.0.0.3, both loopback.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/src/host/direct_host.h"
#include "app/src/host/login_admission.h"
#include "app/src/host/session_password.h"
#include "audit/src/audit_event.h"
#include "base/log.h"
#include "app/src/protocol/framing.h"
#include "net/src/lib/tls_config.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"
#include "tests/support/log_capture.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LoginAdmission, PlacesPerSourceAndInAll) {
  auto admission = std::make_shared<LoginAdmission>(LoginAdmissionPolicy{2, 3, 3});
  std::vector<LoginAdmission::Place> held;
  struct Step {
    const char* source;
    std::optional<Refusal> refused;
  };
  const Step steps[] = {
      {"192.0.2.1", std::nullopt},          {"192.0.2.1", std::nullopt},
      {"192.0.2.1", Refusal::SourceLogins},  // its two places are taken
      {"192.0.2.2", std::nullopt},          {"192.0.2.3", Refusal::Logins},  // all three are
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.source);
    LoginAdmission::Place place = admission->admit(step.source);
    ASSERT_EQ(static_cast<bool>(place), !step.refused);
    if (step.refused) {
      EXPECT_EQ(place.refusal(), *step.refused);
    } else {
      held.push_back(std::move(place));
    }
  }
  EXPECT_EQ(admission->pending(), 3u);
  held.erase(held.begin());  // a login of the first source is over
  EXPECT_EQ(admission->pending(), 2u);
  EXPECT_TRUE(admission->admit("192.0.2.1"));
}

TEST(LoginAdmission, PastTheRandomStartNewcomersAreRefusedMoreOftenTheFuller) {
  // The draw is fixed: 0.4 passes while the odds of refusal are 1/3 and
  // fails at 2/3.
  auto admission =
      std::make_shared<LoginAdmission>(LoginAdmissionPolicy{100, 2, 4}, [] { return 0.4; });
  std::vector<LoginAdmission::Place> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(admission->admit("192.0.2.1"));
    ASSERT_TRUE(held.back()) << i;
  }
  LoginAdmission::Place refused = admission->admit("192.0.2.9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal(), Refusal::Logins);
}

// A real direct host with the session doubles; clients bound to addresses of
// their own.
class LoginAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::move(Runtime::create(4)).value();
    options.media = doubles.host_media();
    host = start_direct_host(port, "123456", HostEnvironment{dir.path(), options});
    pin = *parse_hex32(host.device_code);
    attacker =
        std::move(client_endpoint(runtime->executor(), {asio::ip::make_address("127.0.0.2"), 0}))
            .value();
    owner =
        std::move(client_endpoint(runtime->executor(), {asio::ip::make_address("127.0.0.3"), 0}))
            .value();
    ASSERT_TRUE(test::eventually([&] { return test::udp_port_taken(port); }));
  }
  void TearDown() override {
    host.stop->store(true);
    EXPECT_TRUE(test::eventually([&] { return host.status.use_count() == 1; }));
    attacker.close(0, "");
    owner.close(0, "");
    attacker = {};
    owner = {};
    runtime.reset();
  }

  asio::ip::udp::endpoint host_address() const { return {asio::ip::address_v4::loopback(), port}; }

  // A whole login on a fresh connection from `from`: the host's answer.
  asio::awaitable<Result<Message::AuthResult>> log_in(Endpoint& from, std::string password) {
    auto config = client_config(pin);
    VESK_CO_TRY_ASSIGN(Connecting connecting, from.connect(*config, host_address(), SERVER_NAME));
    VESK_CO_TRY_ASSIGN(Connection connection, co_await connecting.established());
    VESK_CO_TRY_ASSIGN(BiStream stream, co_await connection.open_bi());
    const Message hello{Message::Hello{PROTOCOL_VERSION, Role::Viewer, "pc"}};
    const Message auth{Message::Auth{std::move(password)}};
    VESK_CO_TRY(co_await write_frame(stream.send, hello));
    VESK_CO_TRY(co_await write_frame(stream.send, auth));
    VESK_CO_TRY_ASSIGN(Message answer, co_await read_frame(stream.recv));
    connection.close(0, "");
    const auto* result = std::get_if<Message::AuthResult>(&answer.value);
    if (!result) co_return Error("AuthResult değil");
    co_return *result;
  }

  // The owner's login from 127.0.0.3 has to be answered "tamam" without
  // waiting behind the attack: well before the attackers' logins could have
  // run out their grace period, however busy the machine. How quickly it
  // comes is bench_app_login_under_attack's figure.
  void expect_owner_gets_in_quickly() {
    const auto start = Clock::now();
    auto answer = runtime->block_on(timeout(LOGIN_GRACE_PERIOD, log_in(owner, "123456")));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(answer) << "no answer within the login grace period";
    ASSERT_TRUE(*answer) << answer->error().describe();
    EXPECT_TRUE((*answer)->ok) << (*answer)->reason;
    EXPECT_LT(took, LOGIN_GRACE_PERIOD / 4);
  }

  test::TempDir dir;
  test::MediaDoubles doubles;
  std::uint16_t port = test::free_udp_port();
  HostSessionOptions options;
  DirectHostHandle host;
  Fingerprint pin{};
  std::unique_ptr<Runtime> runtime;
  Endpoint attacker;
  Endpoint owner;
};

TEST_F(LoginAttackTest, SilentConnectionsFromOneAddressLeaveRoomForAnother) {
  auto silent = runtime->block_on([&]() -> asio::awaitable<std::vector<Connection>> {
    auto config = client_config(pin);
    std::vector<Connecting> connecting;
    for (int i = 0; i < 64; ++i)
      connecting.push_back(attacker.connect(*config, host_address(), SERVER_NAME).value());
    std::vector<Connection> open;
    const auto deadline = Clock::now() + 2s;
    for (auto& c : connecting) {
      auto established = co_await timeout(std::max<Clock::duration>(deadline - Clock::now(), 1ms),
                                          c.established());
      if (established && *established) open.push_back(std::move(*established).value());
    }
    co_return open;
  }());
  ASSERT_FALSE(silent.empty());
  std::this_thread::sleep_for(300ms);

  expect_owner_gets_in_quickly();
  // Beyond its few places the host has turned the attacker away.
  const auto still_open = std::count_if(silent.begin(), silent.end(), [](const Connection& c) {
    return !c.close_reason().has_value();
  });
  EXPECT_LE(static_cast<std::size_t>(still_open), LoginAdmissionPolicy{}.per_source);
  EXPECT_GT(options.refusals->count(Refusal::SourceLogins), 0u);
  const auto refused = std::count_if(silent.begin(), silent.end(), [](const Connection& c) {
    return c.close_reason() && c.close_reason()->reason == LOGIN_REFUSED_REASON;
  });
  EXPECT_GT(refused, 0);
  for (auto& c : silent) c.close(0, "");
}

TEST_F(LoginAttackTest, ThrottledGuesserDoesNotSlowAnotherAddress) {
  // Restart with a throttle that holds the second guess for long (within its
  // login time, so it waits rather than being told at once).
  host.stop->store(true);
  // Its thread has ended and let go of the port.
  ASSERT_TRUE(test::eventually([&] { return host.status.use_count() == 1 && host.ended->load(); }));
  options.login_throttle =
      std::make_shared<LoginThrottle>(LoginThrottlePolicy{.free_failures = 1, .first_delay = 15s});
  host = start_direct_host(port, "123456", HostEnvironment{dir.path(), options});
  pin = *parse_hex32(host.device_code);
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_taken(port); }));

  auto first = runtime->block_on(log_in(attacker, "000000"));
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->reason, "şifre hatalı");
  // The second guess now waits in the throttle.
  TaskHandle<Result<Message::AuthResult>> second =
      spawn(runtime->executor(), log_in(attacker, "111111"));
  std::this_thread::sleep_for(300ms);

  expect_owner_gets_in_quickly();
  EXPECT_FALSE(second.is_finished());
  second.abort();
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST_F(LoginAttackTest, FailedHandshakesDoNotHoldUpAnotherAddress) {
  // Two hundred connections that pin another certificate: each handshake
  // fails at the host, and all of them are queued ahead of the owner.
  Fingerprint wrong = pin;
  wrong[0] ^= 0xFF;
  auto config = client_config(wrong);
  ASSERT_TRUE(config);
  std::vector<Connecting> failing;
  for (int i = 0; i < 200; ++i) {
    auto connecting = attacker.connect(*config, host_address(), SERVER_NAME);
    ASSERT_TRUE(connecting);
    failing.push_back(std::move(connecting).value());
  }
  ASSERT_TRUE(test::eventually(
      [&] { return options.refusals->count(Refusal::HandshakeFailed) >= 20; }, 30s))
      << options.refusals->count(Refusal::HandshakeFailed);

  expect_owner_gets_in_quickly();
  // One line per source and minute, however many failed.
  EXPECT_LE(options.refusals->lines(), 3u);
}

// A loop of connections whose session stream ends before its Hello: each
// is a connection and a session that ended on an error, yet the host writes
// a line for either at most once a minute per source, and another source
// has lines of its own.
TEST_F(LoginAttackTest, PerConnectionLinesArePacedPerSource) {
  test::LogCapture capture(log::net());
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto ended = runtime->block_on([&]() -> asio::awaitable<Status> {
      auto config = client_config(pin);
      VESK_CO_TRY_ASSIGN(Connecting connecting, attacker.connect(*config, host_address(), SERVER_NAME));
      VESK_CO_TRY_ASSIGN(Connection connection, co_await connecting.established());
      VESK_CO_TRY_ASSIGN(BiStream stream, co_await connection.open_bi());
      VESK_CO_TRY(stream.send.finish());
      // The host lets go of the connection once its session has ended.
      auto closing = timeout(LOGIN_GRACE_PERIOD, connection.closed());
      const std::optional<CloseReason> closed = co_await std::move(closing);
      if (!closed) co_return Error("the host kept the connection");
      co_return ok_status();
    }());
    ASSERT_TRUE(ended) << ended.error().describe();
  }
  ASSERT_TRUE(test::eventually([&] { return capture.count("oturum bitti: ") > 0; }));
  expect_owner_gets_in_quickly();
  EXPECT_EQ(capture.count("istemci bağlandı: 127.0.0.2:"), 1u);
  EXPECT_EQ(capture.count("istemci bağlandı: 127.0.0.3:"), 1u);
  EXPECT_EQ(capture.count("oturum bitti: "), 1u);
}

// Guesses from many addresses, one each: the host checks no more than its
// budget allows, the rest are told tries are held back, unchecked; so is the
// owner then. A renewed password starts afresh and only it gets in.
TEST_F(LoginAttackTest, ManySourcesShareOneBudgetAndARenewedPasswordStartsAfresh) {
  host.stop->store(true);
  ASSERT_TRUE(test::eventually([&] { return host.status.use_count() == 1 && host.ended->load(); }));
  LoginThrottlePolicy policy;
  policy.budget = {.burst = 4, .pace = 1h};
  options.login_throttle = std::make_shared<LoginThrottle>(policy);
  host = start_direct_host(port, "123456", HostEnvironment{dir.path(), options});
  pin = *parse_hex32(host.device_code);
  ASSERT_TRUE(test::eventually([&] { return test::udp_port_taken(port); }));

  constexpr int kSources = 40;
  std::vector<Endpoint> sources;
  for (int i = 0; i < kSources; ++i) {
    const auto address = asio::ip::make_address("127.0.1." + std::to_string(i + 1));
    sources.push_back(std::move(client_endpoint(runtime->executor(), {address, 0})).value());
  }
  std::vector<TaskHandle<Result<Message::AuthResult>>> guesses;
  for (int i = 0; i < kSources; ++i)
    guesses.push_back(spawn(runtime->executor(), log_in(sources[i], fmt::format("{:06}", i))));
  int wrong = 0;
  int held = 0;
  for (auto& guess : guesses) {
    auto joined = runtime->block_on(guess.join());
    ASSERT_TRUE(joined);
    // A guess the host turned away before its login (too many at once) is
    // not a check either.
    if (!*joined) continue;
    if ((*joined)->reason == "şifre hatalı") ++wrong;
    if ((*joined)->reason == TRIES_HELD_BACK_REASON) ++held;
  }
  EXPECT_EQ(wrong, 4);
  EXPECT_GT(held, 0);
  EXPECT_TRUE(options.login_throttle->holding_back());
  std::size_t failed_records = 0;
  for (const auto& e : test::trail_events(host.audit_path))
    if (e.get_if<AuditEvent::AuthFailed>()) ++failed_records;
  EXPECT_EQ(failed_records, 4u);

  auto owner_try = runtime->block_on(log_in(owner, "123456"));
  ASSERT_TRUE(owner_try) << owner_try.error().describe();
  EXPECT_EQ(owner_try->reason, TRIES_HELD_BACK_REASON);

  // What the window's renew does.
  host.password_hash.replace(hash_session_password("654321"));
  options.login_throttle->renew();
  EXPECT_FALSE(options.login_throttle->holding_back());
  auto old_password = runtime->block_on(log_in(owner, "123456"));
  ASSERT_TRUE(old_password) << old_password.error().describe();
  EXPECT_EQ(old_password->reason, "şifre hatalı");
  auto new_password = runtime->block_on(log_in(owner, "654321"));
  ASSERT_TRUE(new_password) << new_password.error().describe();
  EXPECT_TRUE(new_password->ok) << new_password->reason;
  for (auto& s : sources) s.close(0, "");
}

}  // namespace
}  // namespace vesk
