#include "app/src/host/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int TICKS_PER_SECOND = 2;

// A tick's record of a path with round trip `rtt` (its minimum too), no
// queue unless `path_queue`, and a screen busy enough to use the target.
RateFeedback record(nanoseconds rtt, std::uint64_t lost_total = 0, nanoseconds sender_queue = 0ns,
                    nanoseconds path_queue = 0ns) {
  RateFeedback r;
  r.rtt = rtt + path_queue;
  r.latest_rtt = rtt + path_queue;
  r.min_rtt = rtt;
  r.lost_total = lost_total;
  r.queue_delay = sender_queue;
  return r;
}

EncoderOutput made(std::uint32_t rate, double share) {
  const auto bytes = static_cast<std::uint64_t>(rate * share / 8.0 / TICKS_PER_SECOND);
  return EncoderOutput{bytes, bytes, 7};
}

// A bottleneck of `capacity` bit/s behind a buffer of `buffer`, the round
// trip `rtt` without a queue; what overflows the buffer is lost. The record
// of a tick shows the queue as it stood a round trip earlier.
struct SimulatedPath {
  double capacity;
  nanoseconds rtt;
  nanoseconds buffer = 100ms;
  double queue_bits = 0;
  double previous_queue_bits = 0;
  double lost_packets = 0;

  nanoseconds queue() const {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(queue_bits / capacity));
  }
  // One tick at `rate`, the encoder using `share` of it.
  RateFeedback tick(std::uint32_t rate, double share = 1.0) {
    previous_queue_bits = queue_bits;
    const double sent = rate * share / TICKS_PER_SECOND;
    queue_bits = std::max(0.0, queue_bits + sent - capacity / TICKS_PER_SECOND);
    const double room = capacity * std::chrono::duration<double>(buffer).count();
    if (queue_bits > room) {
      lost_packets += (queue_bits - room) / (1200 * 8);
      queue_bits = room;
    }
    // The queue as it stood a round trip ago.
    const double late = std::min(1.0, std::chrono::duration<double>(rtt).count() * TICKS_PER_SECOND);
    const double shown_bits = queue_bits + (previous_queue_bits - queue_bits) * late;
    const auto shown =
        std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(shown_bits / capacity));
    RateFeedback r = record(rtt, static_cast<std::uint64_t>(lost_packets), 0ns, shown);
    r.output = made(rate, share);
    return r;
  }
};

TEST(RateController, ShortRoundTripRaisesToMaximum) {
  RateController rc;
  std::vector<std::uint32_t> rates;
  for (int i = 0; i < 8; ++i) {
    rc.on_tick(record(20ms));
    rates.push_back(rc.current());
  }
  EXPECT_EQ(rates, (std::vector<std::uint32_t>{6'300'000, 6'615'000, 6'945'750, 7'293'037, 7'657'688, 8'000'000,
                                               8'000'000, 8'000'000}));
}

// However long, a round trip without a queue never lowers the rate nor keeps
// it from rising; with or without the stack's minimum.
TEST(RateController, LongRoundTripAloneNeverLowers) {
  for (const nanoseconds rtt : {80ms, 151ms, 200ms, 300ms, 600ms, 2000ms}) {
    for (const bool stack_minimum : {true, false}) {
      RateController rc;
      std::uint32_t previous = rc.current();
      for (int tick = 0; tick < 20; ++tick) {
        RateFeedback r = record(rtt);
        if (!stack_minimum) r.min_rtt = 0ns;
        rc.on_tick(r);
        EXPECT_GE(rc.current(), previous) << rtt.count() << "ns tick " << tick;
        previous = rc.current();
      }
      EXPECT_EQ(rc.current(), MAX_BITRATE) << rtt.count() << "ns";
    }
  }
}

// The queue above the path's base and the sender's wait for room: a little
// of either stops rises, a lot lowers the rate, and a path queue that has
// just grown lowers it a little.
TEST(RateController, QueueOfThePathOrTheSenderLowersOrHolds) {
  struct Case {
    nanoseconds rtt;
    nanoseconds sender_queue;
    nanoseconds path_queue;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {5ms, 34ms, 0ms, 4'200'000},    {5ms, 33ms, 0ms, 6'000'000},    {5ms, 11ms, 0ms, 6'000'000},
      {5ms, 10ms, 0ms, 6'300'000},    {200ms, 0ms, 61ms, 4'200'000},  {200ms, 0ms, 60ms, 5'400'000},
      {200ms, 0ms, 26ms, 5'400'000},  {200ms, 0ms, 25ms, 6'300'000},  {300ms, 0ms, 10ms, 6'300'000},
  };
  for (const Case& c : cases) {
    RateController rc;
    const auto changed = rc.on_tick(record(c.rtt, 0, c.sender_queue, c.path_queue));
    EXPECT_EQ(rc.current(), c.expected) << c.rtt.count() << " " << c.sender_queue.count() << " "
                                        << c.path_queue.count();
    EXPECT_EQ(changed.has_value(), c.expected != INITIAL_BITRATE);
  }
}

// Loss as a share of what was sent: a lossy link only stops rises, a full
// one lowers the rate.
TEST(RateController, RandomLossHoldsAndHeavyLossLowers) {
  struct Case {
    double share_lost;
    std::uint32_t expected;
  };
  // 6 Mbit/s for half a second in 1200-byte packets: 312 packets.
  const Case cases[] = {{0.01, 6'300'000}, {0.03, 6'000'000}, {0.09, 6'000'000}, {0.15, 5'550'000}};
  for (const Case& c : cases) {
    RateController rc;
    rc.on_tick(record(80ms, static_cast<std::uint64_t>(312.5 * c.share_lost + 0.5)));
    EXPECT_NEAR(rc.current(), c.expected, 10'000) << c.share_lost;
  }
}

TEST(RateController, LossIsCountedSinceThePreviousTick) {
  RateController rc;
  rc.on_tick(record(10ms, 40));  // 40 of 312 new: down by a sixteenth
  EXPECT_EQ(rc.current(), 5'616'000u);
  rc.on_tick(record(10ms, 50));  // 10 of 292 new: keep
  EXPECT_EQ(rc.current(), 5'616'000u);
  rc.on_tick(record(10ms, 3));  // counter went backwards: 0 new, raise
  EXPECT_EQ(rc.current(), 5'795'712u);  // carefully, just below the rate lowered from
  rc.on_tick(record(10ms, 3));
  EXPECT_EQ(rc.current(), 5'894'378u);
}

// Losses are found late: those of packets sent before a decrease do not
// lower the rate again unless their share grew.
TEST(RateController, HeavyLossRightAfterADecreaseLowersOnlyWhenItGrew) {
  RateController rc;
  rc.on_tick(record(80ms, 100));  // 100 of 312: down by a sixth
  EXPECT_EQ(rc.current(), 5'040'000u);
  rc.on_tick(record(80ms, 180));  // 80 of 262, a smaller share
  EXPECT_EQ(rc.current(), 5'040'000u);
  rc.on_tick(record(80ms, 260));  // 80 of 262 again, not after a decrease
  EXPECT_EQ(rc.current(), 4'272'000u);
  rc.on_tick(record(80ms, 360));  // 100 of 222: grew
  EXPECT_LT(rc.current(), 4'272'000u);
}

TEST(RateController, AfterAQueueDecreaseItWaitsForTheQueueToAnswer) {
  RateController rc;
  rc.on_tick(record(5ms, 0, 80ms));
  EXPECT_EQ(rc.current(), 4'200'000u);
  rc.on_tick(record(5ms, 0, 80ms));  // frames made at the old rate still drain
  EXPECT_EQ(rc.current(), 4'200'000u);
  rc.on_tick(record(5ms, 0, 80ms));
  EXPECT_EQ(rc.current(), 2'940'000u);
  // Queues that grow past where they stood at the decrease lower it at once.
  rc.on_tick(record(5ms, 0, 0ms, 95ms));
  EXPECT_EQ(rc.current(), 2'057'999u);
  rc.on_tick(record(5ms, 0, 0ms, 100ms));  // draining, not past it: hold
  EXPECT_EQ(rc.current(), 2'057'999u);
  rc.on_tick(record(5ms, 0, 0ms, 50ms));  // falling: hold
  EXPECT_EQ(rc.current(), 2'057'999u);
  rc.on_tick(record(5ms, 0, 0ms, 40ms));
  rc.on_tick(record(5ms, 0, 0ms, 40ms));  // a queue that stands: hold
  EXPECT_EQ(rc.current(), 2'057'999u);
  rc.on_tick(record(5ms, 0, 0ms, 45ms));  // that grows: a little lower
  EXPECT_EQ(rc.current(), 1'852'199u);
}

// A path that carries `path` bit/s: frames wait for room once the rate is
// above it. The rate falls below it within a few seconds, stays near it, and
// climbs again once the path clears.
TEST(RateController, FollowsTheQueueOfASlowPathAndRecoversWhenItClears) {
  RateController rc;
  std::uint32_t path = 2'000'000;
  const auto tick = [&] { rc.on_tick(record(5ms, 0, rc.current() > path ? 70ms : 0ms)); };
  int below_at = -1;
  for (int i = 0; i < 40; ++i) {
    tick();
    if (below_at < 0 && rc.current() < path) below_at = i;
    if (i >= 20) {
      EXPECT_LT(rc.current(), path * 1.2) << i;
      EXPECT_GT(rc.current(), path * 0.6) << i;
    }
  }
  EXPECT_GE(below_at, 0);
  EXPECT_LE(below_at, 8);  // four seconds of ticks
  path = 100'000'000;
  for (int i = 0; i < 80; ++i) tick();
  EXPECT_EQ(rc.current(), MAX_BITRATE);
}

// Thirty seconds on a path, ten at 3 Mbit/s, then clear again: within twenty
// seconds the rate is back to 80 % of where it stood before, at any round trip
// up to 300 ms, and during the spell it came down to what the path carried.
TEST(RateController, ComesBackAfterACongestionSpell) {
  struct Case {
    nanoseconds rtt;
    double capacity;
  };
  const Case cases[] = {{1ms, 20e6}, {80ms, 20e6}, {200ms, 20e6}, {300ms, 20e6},
                        {80ms, 6.5e6}, {200ms, 6.5e6}, {300ms, 6.5e6}};
  for (const Case& c : cases) {
    RateController rc;
    SimulatedPath path{c.capacity, c.rtt};
    double before = 0;
    for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) {
      rc.on_tick(path.tick(rc.current()));
      if (tick >= 20 * TICKS_PER_SECOND) before += rc.current() / (10.0 * TICKS_PER_SECOND);
    }
    path.capacity = 3e6;
    for (int tick = 0; tick < 10 * TICKS_PER_SECOND; ++tick) rc.on_tick(path.tick(rc.current()));
    EXPECT_LT(rc.current(), 3.3e6) << c.rtt.count() << " " << c.capacity;
    path.capacity = c.capacity;
    int back_at = -1;
    for (int tick = 0; tick < 20 * TICKS_PER_SECOND && back_at < 0; ++tick) {
      rc.on_tick(path.tick(rc.current()));
      if (rc.current() >= 0.8 * before) back_at = tick;
    }
    EXPECT_GE(back_at, 0) << c.rtt.count() << "ns " << c.capacity << ": before " << before << ", now "
                          << rc.current();
  }
}

// Above the ceiling the rate steps in proportion to the room the path has
// shown over it: small steps just past it, larger ones further on. On a
// 5 Mbit/s path with a 100 ms buffer the probes never fill the buffer and
// leave no standing queue.
TEST(RateController, ProbesInProportionToTheRoomShown) {
  RateController rc;
  rc.on_tick(record(50ms, 0, 0ms, 80ms));  // ceiling 6 Mbit/s, now 4.2
  ASSERT_EQ(rc.ceiling(), INITIAL_BITRATE);
  std::vector<double> steps;
  while (rc.current() < MAX_BITRATE) {
    const double from = rc.current();
    rc.on_tick(record(50ms));
    if (from >= INITIAL_BITRATE && rc.current() < MAX_BITRATE) steps.push_back(rc.current() / from - 1.0);
  }
  ASSERT_GE(steps.size(), 3u);
  EXPECT_LE(steps.front(), 0.011);
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i], steps[i - 1] - 1e-6) << i;
  EXPECT_GT(steps.back(), 2 * steps.front());

  // A target the encoder leaves partly unused shows no room: at the ceiling
  // it stays until the screen fills it.
  RateController partly;
  partly.on_tick(record(50ms, 0, 0ms, 80ms));
  for (int tick = 0; tick < 40; ++tick) {
    RateFeedback r = record(50ms);
    r.output = made(partly.current(), 0.6);
    partly.on_tick(r);
  }
  EXPECT_GE(partly.current(), scale_bitrate(INITIAL_BITRATE, 0.99));
  EXPECT_LE(partly.current(), scale_bitrate(INITIAL_BITRATE, 1.011));

  for (const nanoseconds rtt : {1ms, 80ms, 200ms}) {
    RateController probing;
    SimulatedPath path{5e6, rtt};
    nanoseconds queued{0};
    double lost_before = 0;
    for (int tick = 0; tick < 120 * TICKS_PER_SECOND; ++tick) {
      probing.on_tick(path.tick(probing.current()));
      if (tick == 20 * TICKS_PER_SECOND) lost_before = path.lost_packets;
      if (tick >= 20 * TICKS_PER_SECOND) queued += path.queue();
    }
    const auto mean_queue = queued / (100 * TICKS_PER_SECOND);
    EXPECT_LT(mean_queue, 30ms) << rtt.count();
    EXPECT_LT(path.lost_packets - lost_before, 1.0) << rtt.count();
  }
}

// While the encoder makes well under the target, the target does not rise
// and the ceiling stays; the first busy ticks after go on from there.
TEST(RateController, IdleKeepsTargetAndCeiling) {
  RateController rc;
  SimulatedPath path{4e6, 80ms};
  for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) rc.on_tick(path.tick(rc.current()));
  const std::uint32_t target = rc.current();
  const auto ceiling = rc.ceiling();
  ASSERT_TRUE(ceiling.has_value());
  path.capacity = 100e6;  // nothing on the path says no, but nothing tests it
  for (const double share : {0.0, 0.05, 0.3, 0.49}) {
    for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) rc.on_tick(path.tick(rc.current(), share));
    EXPECT_EQ(rc.current(), target) << share;
    EXPECT_EQ(rc.ceiling(), ceiling) << share;
  }
  rc.on_tick(path.tick(rc.current()));
  EXPECT_GT(rc.current(), target);
  EXPECT_LE(rc.current(), std::max(scale_bitrate(target, 1.05), scale_bitrate(*ceiling, 1.011)));

  // From the start too: a still screen keeps the initial rate.
  RateController still;
  for (int tick = 0; tick < 60; ++tick) {
    RateFeedback r = record(5ms);
    r.output = made(still.current(), 0.01);
    still.on_tick(r);
  }
  EXPECT_EQ(still.current(), INITIAL_BITRATE);
  // Keyframes say nothing of how busy the screen is.
  RateFeedback keyframe = record(5ms);
  keyframe.output = EncoderOutput{1'000'000, 1'000, 7};
  still.on_tick(keyframe);
  EXPECT_EQ(still.current(), INITIAL_BITRATE);
}

// A path whose round trip grows for good (another route) is no queue of
// ours: after half a minute the rate rises again.
TEST(RateController, ALongerRouteBecomesTheNewBase) {
  RateController rc;
  for (int tick = 0; tick < 10; ++tick) rc.on_tick(record(20ms));
  RateFeedback moved = record(20ms, 0, 0ms, 100ms);
  for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) rc.on_tick(moved);
  const std::uint32_t low = rc.current();
  EXPECT_LT(low, INITIAL_BITRATE);
  for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) rc.on_tick(moved);
  EXPECT_EQ(rc.current(), MAX_BITRATE);
}

TEST(ScaleBitrate, TruncatesAndSaturates) {
  EXPECT_EQ(scale_bitrate(2'940'000, 0.7), 2'057'999u);
  EXPECT_EQ(scale_bitrate(4'294'967'295u, 1.05), 4'294'967'295u);
  EXPECT_EQ(scale_bitrate(0, 1.05), 0u);
}

}  // namespace
}  // namespace vesk
