// The real host and viewer sessions on paths between cities and over radio:
// a veth pair between two network namespaces, a forwarder holding every
// datagram a fixed time each way for the round trip, packets lost at random
// as they come in, the host's uplink shaped with tc tbf. The host shares a
// busy synthetic 1080p screen. The rate follows what the path carries, not
// how long it is, and the picture stays young.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tests/veth/path_session.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = test::PathSession::Clock;

constexpr std::uint32_t ROOMY_TARGET = 6'000'000;

class LongPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Under the sanitizer the rate control and video sender tests cover this code.
    if (const auto why = test::make_veth_pair(veth_)) GTEST_SKIP() << *why;
  }
  void TearDown() override { veth_.reset(); }

  // The highest target in force at any rate change in [from, to], or at `from`.
  static std::uint32_t highest_target(const test::PathProbes& probes, Clock::time_point from,
                                      Clock::time_point to) {
    std::uint32_t highest = probes.target_at(from);
    for (const auto& r : probes.ages->rates()) {
      if (r.at >= from && r.at <= to) highest = std::max(highest, r.bitrate);
    }
    return highest;
  }

  static std::string targets(const test::PathSession& session) {
    std::string out;
    for (const auto& r : session.probes().ages->rates()) {
      out += fmt::format(" {:.2f}@{:.1f}s", r.bitrate / 1e6,
                         std::chrono::duration<double>(r.at - session.start()).count());
    }
    return out;
  }

  std::optional<test::VethPair> veth_;
};

// A long round trip by itself is no congestion: the rate reaches what a
// roomy path allows and the pictures are as old as the path makes them.
TEST_F(LongPathTest, LongRoundTripsKeepTheRateAndThePictureYoung) {
  for (const auto round_trip : {80ms, 200ms}) {
    SCOPED_TRACE(fmt::format("round trip {} ms", round_trip.count()));
    test::PathSession session(*veth_, round_trip, test::moving_screen(1920, 1080));
    ASSERT_EQ(session.failure(), "");
    const auto from = session.start() + 10s;
    const auto to = session.start() + 20s;
    std::this_thread::sleep_until(to);
    const auto p95 = test::age_percentile(session.probes().ages->pictures(), from, to, 95);
    const std::string figures = session.figures(from, to) + "; targets" + targets(session);
    // The path really is that long: no picture arrives sooner than one way.
    EXPECT_GE(test::age_percentile(session.probes().ages->pictures(), from, to, 0), round_trip / 2)
        << figures;
    EXPECT_GE(highest_target(session.probes(), from, to), ROOMY_TARGET) << figures;
    EXPECT_LT(p95, 300ms) << figures;
    EXPECT_FALSE(session.viewer_finished()) << figures;
    std::fputs((fmt::format("{} ms: ", round_trip.count()) + figures + "\n").c_str(), stdout);
  }
}

// Ten seconds of a 3 Mbit/s uplink on an 80 ms path: once it clears, the
// rate comes back to 80 % of where it was within 20 s.
TEST_F(LongPathTest, RateComesBackAfterACongestionSpell) {
  test::PathSession session(*veth_, 80ms, test::moving_screen(1920, 1080));
  ASSERT_EQ(session.failure(), "");
  std::this_thread::sleep_until(session.start() + 12s);
  const std::uint32_t before = session.probes().target_at(Clock::now());
  ASSERT_TRUE(veth_->shape_host_egress(3'000'000)) << "tc refused the shaping";
  std::this_thread::sleep_for(10s);
  veth_->shape_host_egress(0);
  const auto cleared = Clock::now();
  const bool back = test::eventually(
      [&] { return session.probes().target_at(Clock::now()) >= before / 10 * 8; }, 20s);
  const std::string figures =
      fmt::format("before the spell {} bit/s; targets{}", before, targets(session));
  EXPECT_TRUE(back) << figures;
  EXPECT_FALSE(session.viewer_finished()) << figures;
  std::fputs((fmt::format("back after {:.1f} s; ",
                          std::chrono::duration<double>(Clock::now() - cleared).count()) +
              figures + "\n")
                 .c_str(),
             stdout);
}

// One packet in a hundred lost each way, silently, as on a radio link: the
// picture stays young and never stops for long.
TEST_F(LongPathTest, OnePercentLossEachWayKeepsThePictureYoung) {
  ASSERT_TRUE(veth_->lose_incoming(10)) << "nft refused the loss";
  test::PathSession session(*veth_, 0ms, test::moving_screen(1920, 1080));
  ASSERT_EQ(session.failure(), "");
  const auto from = session.start() + 5s;
  const auto to = session.start() + 20s;
  std::this_thread::sleep_until(to);
  const auto p95 = test::age_percentile(session.probes().ages->pictures(), from, to, 95);
  const auto gap = session.probes().decodes->longest_gap(from, to);
  const std::string figures = session.figures(from, to) +
                              fmt::format("; packets lost {}", veth_->lost_incoming()) +
                              "; targets" + targets(session);
  EXPECT_LT(p95, 250ms) << figures;
  EXPECT_LE(gap, 1s) << figures;
  EXPECT_GT(veth_->lost_incoming(), 0u) << figures;
  std::fputs((figures + "\n").c_str(), stdout);
}

// Half a minute of a still screen on a 2 Mbit/s path, then motion
// everywhere: the stillness taught the rate nothing false, so the first busy
// frames fit the path.
TEST_F(LongPathTest, MotionAfterAStillSpellFitsTheSlowPath) {
  ASSERT_TRUE(veth_->shape_host_egress(2'000'000)) << "tc refused the shaping";
  const auto motion_at = Clock::now() + 30s;
  test::PathSession session(*veth_, 0ms, test::still_then_moving_screen(1920, 1080, motion_at));
  ASSERT_EQ(session.failure(), "");
  const auto to = motion_at + 10s;
  std::this_thread::sleep_until(to);
  const auto p95 = test::age_percentile(session.probes().ages->pictures(), motion_at, to, 95);
  const auto gap = session.probes().decodes->longest_gap(motion_at, to);
  const std::string figures = session.figures(motion_at, to) + fmt::format(
      "; target at the motion {} bit/s; targets", session.probes().target_at(motion_at)) +
      targets(session);
  EXPECT_LE(gap, 1500ms) << figures;
  EXPECT_LT(p95, 400ms) << figures;
  std::fputs((figures + "\n").c_str(), stdout);
}

}  // namespace
}  // namespace vesk
