#include "app/src/host/rate_control.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint32_t> run_ticks(std::chrono::nanoseconds rtt, int ticks) {
  RateController rc;
  std::vector<std::uint32_t> rates;
  for (int i = 0; i < ticks; ++i) {
    rc.on_tick(rtt, 0);
    rates.push_back(rc.current());
  }
  return rates;
}

TEST(RateController, ShortRoundTripRaisesToMaximum) {
  EXPECT_EQ(run_ticks(20ms, 8), (std::vector<std::uint32_t>{6'300'000, 6'615'000, 6'945'750, 7'293'037, 7'657'688,
                                                            8'000'000, 8'000'000, 8'000'000}));
}

TEST(RateController, LongRoundTripLowersToMinimum) {
  EXPECT_EQ(run_ticks(151ms, 9), (std::vector<std::uint32_t>{4'200'000, 2'940'000, 2'057'999, 1'440'599, 1'008'419,
                                                             705'893, 600'000, 600'000, 600'000}));
}

TEST(RateController, ThresholdsOfRoundTripAndLoss) {
  struct Case {
    std::chrono::nanoseconds rtt;
    std::uint64_t lost;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {150ms, 0, 6'000'000}, {150ms + 999'999ns, 0, 6'000'000}, {151ms, 0, 4'200'000},
      {60ms, 0, 6'000'000},  {59ms + 999'999ns, 0, 6'300'000},  {5ms, 5, 6'000'000},
      {150ms, 5, 6'000'000}, {5ms, 6, 4'200'000},              {2s + 1ms, 0, 4'200'000},
  };
  for (const Case& c : cases) {
    RateController rc;
    const auto changed = rc.on_tick(c.rtt, c.lost);
    EXPECT_EQ(rc.current(), c.expected) << c.rtt.count() << "ns lost " << c.lost;
    EXPECT_EQ(changed.has_value(), c.expected != INITIAL_BITRATE);
  }
}

TEST(RateController, LossIsCountedSinceThePreviousTick) {
  RateController rc;
  rc.on_tick(100ms, 10);  // 10 new: down
  EXPECT_EQ(rc.current(), 4'200'000u);
  rc.on_tick(10ms, 14);  // 4 new: keep
  EXPECT_EQ(rc.current(), 4'200'000u);
  rc.on_tick(10ms, 3);  // counter went backwards: 0 new, raise
  EXPECT_EQ(rc.current(), 4'410'000u);
  rc.on_tick(10ms, 8);  // 5 new since 3: keep
  EXPECT_EQ(rc.current(), 4'410'000u);
}

TEST(RateController, QueueDelayLowersLikeALongRoundTrip) {
  struct Case {
    std::chrono::nanoseconds rtt;
    std::uint64_t lost;
    std::chrono::nanoseconds queue;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {5ms, 0, 34ms, 4'200'000}, {5ms, 0, 33ms, 6'000'000}, {5ms, 0, 11ms, 6'000'000},
      {5ms, 0, 10ms, 6'300'000}, {5ms, 2, 5ms, 6'000'000},  {100ms, 0, 0ms, 6'000'000},
  };
  for (const Case& c : cases) {
    RateController rc;
    rc.on_tick(c.rtt, c.lost, c.queue);
    EXPECT_EQ(rc.current(), c.expected) << c.queue.count() << "ns";
  }
}

TEST(RateController, AfterAQueueDecreaseItWaitsATickForTheQueueToAnswer) {
  RateController rc;
  rc.on_tick(5ms, 0, 80ms);
  EXPECT_EQ(rc.current(), 4'200'000u);
  rc.on_tick(5ms, 0, 80ms);  // frames made at the old rate still drain
  EXPECT_EQ(rc.current(), 4'200'000u);
  rc.on_tick(5ms, 0, 80ms);
  EXPECT_EQ(rc.current(), 2'940'000u);
  // A long round trip still lowers it every tick.
  rc.on_tick(151ms, 0, 80ms);
  EXPECT_EQ(rc.current(), 2'057'999u);
}

// A path that carries `path` bit/s: frames wait for room once the rate is
// above it. The rate falls below it within a few seconds, stays near it, and
// climbs again once the path clears.
TEST(RateController, FollowsTheQueueOfASlowPathAndRecoversWhenItClears) {
  RateController rc;
  std::uint32_t path = 2'000'000;
  const auto queue_delay = [&] { return rc.current() > path ? 70ms : 0ms; };
  int below_at = -1;
  for (int tick = 0; tick < 40; ++tick) {
    rc.on_tick(5ms, 0, queue_delay());
    if (below_at < 0 && rc.current() < path) below_at = tick;
    if (tick >= 20) {
      EXPECT_LT(rc.current(), path * 1.2) << tick;
      EXPECT_GT(rc.current(), path * 0.6) << tick;
    }
  }
  EXPECT_GE(below_at, 0);
  EXPECT_LE(below_at, 8);  // four seconds of ticks
  path = 100'000'000;
  for (int tick = 0; tick < 80; ++tick) rc.on_tick(5ms, 0, queue_delay());
  EXPECT_EQ(rc.current(), MAX_BITRATE);
}

TEST(ScaleBitrate, TruncatesAndSaturates) {
  EXPECT_EQ(scale_bitrate(2'940'000, 0.7), 2'057'999u);
  EXPECT_EQ(scale_bitrate(4'294'967'295u, 1.05), 4'294'967'295u);
  EXPECT_EQ(scale_bitrate(0, 1.05), 0u);
}

}  // namespace
}  // namespace vesk
