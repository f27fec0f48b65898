// The login throttle on a fake clock, and peer texts made safe for the log.

#include "app/src/host/login_throttle.h"

#include <gtest/gtest.h>

#include "app/src/protocol/peer_text.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottle make(LoginThrottlePolicy policy = {}) {
    return LoginThrottle(policy, [this] { return now; });
  }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(LoginThrottleTest, DelayGrowsAfterTheFreeFailuresUpToTheBound) {
  LoginThrottle throttle = make();
  const std::string a = "192.0.2.1";
  // Before each failure: the wait, counted from the previous failure.
  const Duration expected[] = {0s, 0s, 0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(throttle.wait_before_check(a), expected[i]) << "failure " << i;
    now += expected[i];
    EXPECT_EQ(throttle.wait_before_check(a), Duration{}) << "failure " << i;
    throttle.failed(a);
  }
  // The wait counts down with the clock.
  now += 45s;
  EXPECT_EQ(throttle.wait_before_check(a), 15s);
}

TEST_F(LoginThrottleTest, SourcesAreCountedApartAndASuccessForgets) {
  LoginThrottle throttle = make();
  for (int i = 0; i < 5; ++i) throttle.failed("192.0.2.1");
  EXPECT_EQ(throttle.wait_before_check("192.0.2.1"), 4s);
  EXPECT_EQ(throttle.wait_before_check("192.0.2.2"), Duration{});
  throttle.failed("192.0.2.2");
  EXPECT_EQ(throttle.wait_before_check("192.0.2.2"), Duration{});

  throttle.succeeded("192.0.2.1");
  EXPECT_EQ(throttle.wait_before_check("192.0.2.1"), Duration{});
  throttle.failed("192.0.2.1");
  EXPECT_EQ(throttle.wait_before_check("192.0.2.1"), Duration{});
}

TEST_F(LoginThrottleTest, QuietSourceStartsAfreshAndTheTableStaysBounded) {
  LoginThrottlePolicy policy;
  policy.max_sources = 4;
  LoginThrottle throttle = make(policy);
  for (int i = 0; i < 6; ++i) throttle.failed("192.0.2.1");
  now += policy.forget_after;
  throttle.failed("192.0.2.1");  // the old count is gone: this is failure 1
  EXPECT_EQ(throttle.wait_before_check("192.0.2.1"), Duration{});

  // Many sources: the longest quiet one makes room; recent ones stay.
  for (int i = 0; i < 3; ++i) throttle.failed("192.0.2.9");
  for (int s = 0; s < 10; ++s) {
    now += 1ms;
    for (int i = 0; i < 4; ++i) throttle.failed("198.51.100." + std::to_string(s));
  }
  now += 1ms;
  EXPECT_GT(throttle.wait_before_check("198.51.100.9"), Duration{});
  EXPECT_EQ(throttle.wait_before_check("192.0.2.9"), Duration{});
}

// Pending logins of one source, each asking for its turn at once and failing
// once checked: N of them get N turns, spaced as one login after another
// would be, on the direct host (one address) and through the relay (one
// label for every viewer).
TEST_F(LoginThrottleTest, PendingLoginsOfOneSourceTakeTurns) {
  struct Case {
    const char* source;
    unsigned pending;
    unsigned earlier_failures;
    // When each check may run, from the moment all asked.
    std::vector<Duration> due;
  };
  const Case cases[] = {
      {"192.0.2.1", 1, 5, {4s}},
      {"192.0.2.1", 3, 5, {4s, 12s, 28s}},
      {"röle", 8, 5, {4s, 12s, 28s, 60s, 120s, 180s, 240s, 300s}},
      {"192.0.2.1", 8, 0, {0s, 0s, 0s, 1s, 3s, 7s, 15s, 31s}},
      {"gözetimsiz", 3, 0, {0s, 0s, 0s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " pending " + std::to_string(c.pending));
    LoginThrottlePolicy policy;
    policy.budget.burst = 1000;  // the source's own pace only
    auto throttle = std::make_shared<LoginThrottle>(policy, [this] { return now; });
    for (unsigned i = 0; i < c.earlier_failures; ++i) throttle->failed(c.source);
    const auto asked = now;
    std::vector<LoginThrottle::Turn> turns;
    for (unsigned i = 0; i < c.pending; ++i) {
      auto turn = throttle->take_turn(c.source, asked + 1h);
      ASSERT_TRUE(turn);
      turns.push_back(std::move(*turn));
    }
    ASSERT_EQ(turns.size(), c.due.size());
    // Each check runs when due and fails; the next turn keeps its place.
    for (std::size_t i = 0; i < turns.size(); ++i) {
      EXPECT_EQ(turns[i].due() - asked, c.due[i]) << "turn " << i;
      now = turns[i].due();
      turns[i].failed();
    }
    now = asked;
  }
}

TEST_F(LoginThrottleTest, ATurnBeyondTheLoginTimeIsNotTakenAndAGivenUpTurnChecksNothing) {
  auto throttle = std::make_shared<LoginThrottle>(LoginThrottlePolicy{}, [this] { return now; });
  for (int i = 0; i < 5; ++i) throttle->failed("192.0.2.1");
  EXPECT_FALSE(throttle->take_turn("192.0.2.1", now + 3s));
  EXPECT_EQ(throttle->wait_before_check("192.0.2.1"), 4s);
  {
    auto turn = throttle->take_turn("192.0.2.1", now + 4s);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->due() - now, 4s);
  }  // the viewer left before its check
  // A success forgets the source, whatever turns are out.
  auto turn = throttle->take_turn("192.0.2.1", now + 1h);
  ASSERT_TRUE(turn);
  now = turn->due();
  turn->succeeded();
  EXPECT_EQ(throttle->wait_before_check("192.0.2.1"), Duration{});
}

// Failed checks of the whole host, each from a source of its own, against
// the budget on the fake clock.
TEST_F(LoginThrottleTest, BudgetBoundsFailuresWhateverTheSourcesAndARenewStartsAfresh) {
  LoginThrottlePolicy policy;
  policy.budget = {.burst = 10, .pace = 1min};
  auto throttle = std::make_shared<LoginThrottle>(policy, [this] { return now; });
  const auto start = now;
  unsigned checked = 0;
  unsigned held = 0;
  // Each second for three hours a login from a new address, given 20 s.
  for (int second = 0; second < 3 * 3600; ++second) {
    now = start + std::chrono::seconds(second);
    auto turn = throttle->take_turn("10.0." + std::to_string(second / 256 % 256) + "." +
                                        std::to_string(second % 256),
                                    now + 20s);
    if (!turn) {
      ++held;
      continue;
    }
    EXPECT_LE(turn->due(), now + 20s);
    ++checked;
    turn->failed();
  }
  // The burst, then 60 an hour.
  EXPECT_LE(checked, 10u + 3 * 60 + 1);
  EXPECT_GE(checked, 3 * 60u);
  EXPECT_GT(held, 10'000u);
  EXPECT_TRUE(throttle->holding_back());

  // A right password gives its turn back; a new password starts afresh.
  throttle->renew();
  EXPECT_FALSE(throttle->holding_back());
  for (int i = 0; i < 10; ++i) {
    auto turn = throttle->take_turn("10.9.9." + std::to_string(i), now);
    ASSERT_TRUE(turn) << i;
    turn->failed();
  }
  EXPECT_TRUE(throttle->holding_back());
  EXPECT_FALSE(throttle->take_turn("10.9.9.99", now));
  now += 1min;
  {
    auto right = throttle->take_turn("10.9.9.100", now);
    ASSERT_TRUE(right);
    right->succeeded();
  }
  EXPECT_TRUE(throttle->take_turn("10.9.9.101", now));
}

TEST(LoginSource, AddressWithoutPortOrTheLabelItself) {
  struct Case {
    const char* label;
    const char* source;
  };
  for (const Case& c : {Case{"192.0.2.7:51234", "192.0.2.7"}, Case{"192.0.2.7:1", "192.0.2.7"},
                        Case{"2001:db8:1:2:aaaa:bbbb:cccc:dddd:7878", "2001:db8:1:2::/64"},
                        Case{"::ffff:192.0.2.7:80", "192.0.2.7"}, Case{"röle", "röle"},
                        Case{"gözetimsiz", "gözetimsiz"}, Case{"a:b", "a:b"}, Case{"192.0.2.7:", "192.0.2.7:"}}) {
    EXPECT_EQ(login_source(c.label), c.source) << c.label;
  }
}

TEST(PrintablePeerText, EscapesWhatCouldForgeOrColourALine) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"Ayşe'nin PC'si", "Ayşe'nin PC'si"},
      {"pc\nINFO sahte satır", "pc\\x0aINFO sahte satır"},
      {"\x1b[31mkırmızı\x1b[0m\r", "\\x1b[31mkırmızı\\x1b[0m\\x0d"},
      {"a\\x0a", "a\\\\x0a"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\xc2\x85|\xe2\x80\xae|\x7f", "\\u{0085}|\\u{202e}|\\x7f"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable_peer_text(c.text), c.shown) << c.shown;
}

TEST(PrintablePeerText, LongTextIsCutAtACharacterWithAMark) {
  const std::string name = std::string(MAX_LOGGED_PEER_TEXT - 1, 'x') + "ş" + std::string(100'000, 'y');
  EXPECT_EQ(printable_peer_text(name), std::string(MAX_LOGGED_PEER_TEXT - 1, 'x') + "…");
  EXPECT_EQ(printable_peer_text("abcdef", 3), "abc…");
  EXPECT_EQ(printable_peer_text("abc", 3), "abc");
}

TEST(CappedPeerText, CutsOnACharacterAndMarksTheCutWithinTheCap) {
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string kept;
  };
  const Case cases[] = {
      {"EV-PC", MAX_DEVICE_NAME_BYTES, "EV-PC"},
      {std::string(MAX_DEVICE_NAME_BYTES, 'x'), MAX_DEVICE_NAME_BYTES,
       std::string(MAX_DEVICE_NAME_BYTES, 'x')},
      {std::string(61'440, 'x'), MAX_DEVICE_NAME_BYTES,
       std::string(MAX_DEVICE_NAME_BYTES - 3, 'x') + "…"},
      // "ş" would end past the room left for the mark: it goes whole.
      {std::string(MAX_DEVICE_NAME_BYTES - 4, 'x') + "şyyy", MAX_DEVICE_NAME_BYTES,
       std::string(MAX_DEVICE_NAME_BYTES - 4, 'x') + "…"},
      {std::string(60, '\n') + std::string(100, 'z'), MAX_DEVICE_NAME_BYTES,
       std::string(60, '\n') + std::string(MAX_DEVICE_NAME_BYTES - 63, 'z') + "…"},
      {"😀😀😀", 10, "😀…"},
      {"abcd", 3, "…"},
  };
  for (const Case& c : cases) {
    const std::string kept = capped_peer_text(c.text, c.max_bytes);
    EXPECT_EQ(kept, c.kept) << c.kept;
    EXPECT_LE(kept.size(), c.max_bytes);
  }
}

}  // namespace
}  // namespace vesk
