// The login throttle on a fake clock, and peer texts made safe for the log.

#include "app/src/host/login_throttle.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// once checked, get their turns when the same number of logins one after
// another would, each asking as soon as it may: on the direct host (one
// address) and through the relay (one label for every viewer).
TEST_F(LoginThrottleTest, PendingLoginsOfOneSourceTakeTurnsAsLoginsOneAfterAnother) {
  struct Case {
    const char* source;
    unsigned pending;
    unsigned earlier_failures;
  };
  const Case cases[] = {
      {"192.0.2.1", 1, 5}, {"192.0.2.1", 3, 5}, {"röle", 8, 5}, {"192.0.2.1", 8, 0}, {"gözetimsiz", 3, 0},
  };
  LoginThrottlePolicy policy;
  policy.budget.burst = 1000;  // the source's own pace only
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " pending " + std::to_string(c.pending));
    const auto asked = now;
    auto pending = std::make_shared<LoginThrottle>(policy, [this] { return now; });
    auto one_by_one = std::make_shared<LoginThrottle>(policy, [this] { return now; });
    for (unsigned i = 0; i < c.earlier_failures; ++i) {
      pending->failed(c.source);
      one_by_one->failed(c.source);
    }

    std::vector<Duration> in_turn;
    for (unsigned i = 0; i < c.pending; ++i) {
      now += one_by_one->wait_before_check(c.source);
      auto turn = one_by_one->take_turn(c.source, now);
      ASSERT_TRUE(turn) << "login " << i;
      in_turn.push_back(turn->due() - asked);
      turn->failed();
    }

    now = asked;
    std::vector<LoginThrottle::Turn> turns;
    for (unsigned i = 0; i < c.pending; ++i) {
      auto turn = pending->take_turn(c.source, asked + 1h);
      ASSERT_TRUE(turn) << "turn " << i;
      turns.push_back(std::move(*turn));
    }
    // Each check runs when due and fails; the next turn keeps its place.
    for (std::size_t i = 0; i < turns.size(); ++i) {
      EXPECT_EQ(turns[i].due() - asked, in_turn[i]) << "turn " << i;
      now = turns[i].due();
      turns[i].failed();
    }
    // Both end where the same failures leave a source.
    EXPECT_EQ(pending->wait_before_check(c.source), one_by_one->wait_before_check(c.source));
    now = asked;
  }
}

// After eight failures of a source, a stranger from it takes whatever turn
// comes within its login time, once a minute for an hour, and leaves before
// its check. Beside it runs a throttle that saw the failures alone: the
// stranger moves the source's schedule nowhere, and the failures age out as
// if it had never come (with the usual memory, and with one longer than the
// hour). Then the owner's right password from that source gets its turn.
TEST_F(LoginThrottleTest, TurnsGivenUpLeaveTheScheduleToTheFailuresAlone) {
  for (const auto forget_after : {LoginThrottlePolicy{}.forget_after, Duration{2h}}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(forget_after).count());
    LoginThrottlePolicy policy;
    policy.forget_after = forget_after;
    auto failures_alone = std::make_shared<LoginThrottle>(policy, [this] { return now; });
    auto with_stranger = std::make_shared<LoginThrottle>(policy, [this] { return now; });
    const std::string source = "röle";
    constexpr Duration LOGIN_TIME = 19s;
    // Eight guesses, each as soon as its turn came.
    for (int i = 0; i < 8; ++i) {
      now += failures_alone->wait_before_check(source);
      for (auto* throttle : {&failures_alone, &with_stranger}) {
        auto turn = (*throttle)->take_turn(source, now);
        ASSERT_TRUE(turn) << i;
        turn->failed();
      }
    }
    ASSERT_GT(failures_alone->wait_before_check(source), LOGIN_TIME);

    // The first visit comes while the next turn is still ahead.
    now += failures_alone->wait_before_check(source) - LOGIN_TIME / 2;
    int taken = 0;
    for (int minute = 0; minute < 60; ++minute, now += 1min) {
      SCOPED_TRACE(minute);
      if (auto turn = with_stranger->take_turn(source, now + LOGIN_TIME)) ++taken;
      // The stranger left before its check.
      EXPECT_EQ(with_stranger->wait_before_check(source), failures_alone->wait_before_check(source));
    }
    EXPECT_EQ(taken, 60);

    // The owner, with the same login time.
    const Duration owner_wait = failures_alone->wait_before_check(source);
    auto turn = with_stranger->take_turn(source, now + LOGIN_TIME);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->due(), now + owner_wait);
    now = turn->due();
    turn->succeeded();
    EXPECT_EQ(with_stranger->wait_before_check(source), Duration{});
  }
}

// A new password has had no guesses: after a renew the owner's login from a
// source with many failures, with or without a guesser's turn still out, is
// checked at once; a source guessing at another password, which stays, keeps
// its schedule.
TEST_F(LoginThrottleTest, AfterARenewTheOwnersLoginIsCheckedAtOnce) {
  for (const bool turn_out : {false, true}) {
    SCOPED_TRACE(turn_out ? "a guesser's turn out" : "no turn out");
    LoginThrottlePolicy policy;
    policy.budget.burst = 1000;  // the sources' own schedules only
    auto throttle = std::make_shared<LoginThrottle>(policy, [this] { return now; });
    const std::string unchanged = "gözetimsiz";
    for (const std::string source : {"192.0.2.1", "röle", "gözetimsiz"}) {
      for (int i = 0; i < 8; ++i) throttle->failed(source);
      ASSERT_GT(throttle->wait_before_check(source), Duration{}) << source;
    }
    std::optional<LoginThrottle::Turn> guesser =
        turn_out ? throttle->take_turn("röle", now + 1h) : std::nullopt;
    ASSERT_EQ(guesser.has_value(), turn_out);
    const Duration unchanged_wait = throttle->wait_before_check(unchanged);

    throttle->renew({&unchanged, 1});
    for (const std::string source : {"192.0.2.1", "röle"}) {
      SCOPED_TRACE(source);
      auto owner = throttle->take_turn(source, now);
      ASSERT_TRUE(owner);
      EXPECT_EQ(owner->due(), now);
      owner->succeeded();
    }
    EXPECT_EQ(throttle->wait_before_check(unchanged), unchanged_wait);
    // The guesser's check, later, is a first guess at the new password.
    if (guesser) {
      now = guesser->due();
      guesser->failed();
      EXPECT_EQ(throttle->wait_before_check("röle"), Duration{});
    }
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
