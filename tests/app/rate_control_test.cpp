#include "app/src/host/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr int TICKS_PER_SECOND = 2;

// A tick's record of a path with round trip `rtt` (the connection's lowest
// too), no queue unless `path_queue`, and a screen busy enough to use the
// target.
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
  return EncoderOutput{bytes, bytes};
}

enum class Move { Lowered, Held, Raised };
const char* name_of(Move m) {
  return m == Move::Lowered ? "lowered" : m == Move::Held ? "held" : "raised";
}
Move move_of(std::uint32_t before, std::uint32_t after) {
  return after < before ? Move::Lowered : after > before ? Move::Raised : Move::Held;
}

// A controller that has seen `ticks` clean ticks of a path with round trip
// `rtt`: it knows the path's base and has taken the loss count as it stood.
RateController settled(nanoseconds rtt, int ticks = 4, std::uint64_t lost_total = 0) {
  RateController rc;
  for (int i = 0; i < ticks; ++i) rc.on_tick(record(rtt, lost_total));
  return rc;
}

// A bottleneck of `capacity` bit/s behind a buffer of `buffer`, the round
// trip `rtt` without a queue; what overflows the buffer is lost. The record
// of a tick shows the queue as it stood a round trip earlier, and what the
// path delivered over the tick.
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
    const double offered = queue_bits + sent;
    const double delivered = std::min(offered, capacity / TICKS_PER_SECOND);
    queue_bits = offered - delivered;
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
    r.delivered = static_cast<std::uint64_t>(delivered / 8);
    return r;
  }
};

TEST(RateController, ShortRoundTripRaisesToMaximumAndStays) {
  RateController rc;
  std::vector<std::uint32_t> rates;
  for (int i = 0; i < 20; ++i) {
    rc.on_tick(record(20ms));
    rates.push_back(rc.current());
  }
  // Each tick raises the rate until the maximum, in steps of at most a
  // twentieth.
  EXPECT_GT(rates.front(), INITIAL_BITRATE);
  for (std::size_t i = 1; i < rates.size(); ++i) {
    if (rates[i - 1] < MAX_BITRATE) {
      EXPECT_GT(rates[i], rates[i - 1]) << i;
      EXPECT_LE(rates[i], scale_bitrate(rates[i - 1], 1.05)) << i;
    } else {
      EXPECT_EQ(rates[i], MAX_BITRATE) << i;
    }
  }
  EXPECT_EQ(rates.back(), MAX_BITRATE);
}

// However long, a round trip without a queue never lowers the rate nor keeps
// it from rising; with or without the sender's lowest round trip of a tick
// and the stack's lowest.
TEST(RateController, LongRoundTripAloneNeverLowers) {
  for (const nanoseconds rtt : {80ms, 151ms, 200ms, 300ms, 600ms, 2000ms}) {
    for (const bool floor_seen : {true, false}) {
      RateController rc;
      std::uint32_t previous = rc.current();
      for (int tick = 0; tick < 20; ++tick) {
        RateFeedback r = record(rtt);
        if (floor_seen) r.rtt_floor = rtt;
        if (!floor_seen) r.min_rtt = 0ns;
        rc.on_tick(r);
        EXPECT_GE(rc.current(), previous) << rtt.count() << "ns tick " << tick;
        previous = rc.current();
      }
      EXPECT_EQ(rc.current(), MAX_BITRATE) << rtt.count() << "ns";
    }
  }
}

// The queue above the path's base and the sender's wait for room, at the
// edges of their thresholds: a little of either stops rises, a lot lowers
// the rate, a path queue that has just grown lowers it less than a deep one.
TEST(RateController, QueueOfThePathOrTheSenderLowersOrHolds) {
  struct Case {
    nanoseconds sender_queue;
    nanoseconds path_queue;
    Move expected;
  };
  const Case cases[] = {
      {34ms, 0ms, Move::Lowered}, {33ms, 0ms, Move::Held},  {11ms, 0ms, Move::Held},
      {10ms, 0ms, Move::Raised},  {0ms, 61ms, Move::Lowered}, {0ms, 60ms, Move::Lowered},
      {0ms, 26ms, Move::Lowered}, {0ms, 25ms, Move::Raised},  {0ms, 10ms, Move::Raised},
  };
  std::uint32_t deep = 0;
  std::uint32_t grown = 0;
  for (const nanoseconds rtt : {5ms, 200ms}) {
    for (const Case& c : cases) {
      RateController rc = settled(rtt);
      const std::uint32_t before = rc.current();
      const auto changed = rc.on_tick(record(rtt, 0, c.sender_queue, c.path_queue));
      const Move move = move_of(before, rc.current());
      EXPECT_EQ(move, c.expected) << name_of(move) << ": rtt " << rtt.count() << " sender "
                                  << c.sender_queue.count() << " path " << c.path_queue.count();
      EXPECT_EQ(changed.has_value(), move != Move::Held);
      if (c.path_queue == 61ms) deep = rc.current();
      if (c.path_queue == 60ms) grown = rc.current();
    }
    EXPECT_LT(deep, grown) << "a deep queue lowers more than one that grew";
  }
}

// A queue that stands still with a millisecond or two of noise holds the
// rate, tick after tick; one that keeps growing, however slowly, lowers it.
TEST(RateController, ANoisyStandingQueueHoldsAGrowingOneLowers) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-1.5, 1.5);
  const auto ms = [](double v) {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(v));
  };
  for (const nanoseconds rtt : {5ms, 80ms}) {
    // Standing at 40 ms: one decrease for the step up to it at most, then
    // held for twenty seconds (within the half minute after which a round
    // trip that never comes down becomes the path's base).
    RateController standing = settled(rtt);
    for (int tick = 0; tick < 3; ++tick) standing.on_tick(record(rtt, 0, 0ns, ms(40 + noise(random))));
    const std::uint32_t stood = standing.current();
    for (int tick = 0; tick < 20 * TICKS_PER_SECOND; ++tick) {
      standing.on_tick(record(rtt, 0, 0ns, ms(40 + noise(random))));
      ASSERT_EQ(standing.current(), stood) << rtt.count() << " tick " << tick;
    }
    // Growing by 2 ms a tick from 26 ms, noise and all: lowered within a few
    // ticks, well before the queue is deep.
    RateController growing = settled(rtt);
    const std::uint32_t before = growing.current();
    int lowered_at = -1;
    for (int tick = 0; tick < 16 && lowered_at < 0; ++tick) {
      growing.on_tick(record(rtt, 0, 0ns, ms(26 + 2 * tick + noise(random))));
      if (growing.current() < before) lowered_at = tick;
    }
    EXPECT_GE(lowered_at, 0) << rtt.count();
    EXPECT_LE(lowered_at, 8) << rtt.count();
  }
}

// A path whose delay jitters by tens of milliseconds, with no queue growing
// (a busy Wi-Fi hop): the smoothed round trip wanders, the lowest of a tick
// stays near the base. The rate climbs to the maximum and never falls.
TEST(RateController, JitterWithoutAGrowingQueueKeepsTheRate) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> each_way(0, 30);
  const auto ms = [](double v) {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::milli>(v));
  };
  RateController rc;
  std::uint32_t previous = rc.current();
  for (int tick = 0; tick < 60 * TICKS_PER_SECOND; ++tick) {
    RateFeedback r;
    r.rtt = ms(30 + 15 + each_way(random) + each_way(random));
    r.latest_rtt = ms(30 + each_way(random) + each_way(random));
    r.min_rtt = 30ms;
    // The lowest of the tick's samples: a few ms above the path's 30.
    double lowest = 1e9;
    for (int s = 0; s < 25; ++s) lowest = std::min(lowest, 30 + each_way(random) + each_way(random));
    r.rtt_floor = ms(lowest);
    r.output = made(rc.current(), 1.0);
    rc.on_tick(r);
    EXPECT_GE(rc.current(), previous) << "tick " << tick;
    previous = rc.current();
  }
  EXPECT_EQ(rc.current(), MAX_BITRATE);
}

// Loss as a share of the datagrams sent: a lossy link only stops rises, a
// full one lowers the rate.
TEST(RateController, RandomLossHoldsAndHeavyLossLowers) {
  struct Case {
    double share_lost;
    Move expected;
  };
  const Case cases[] = {
      {0.01, Move::Raised}, {0.02, Move::Raised}, {0.03, Move::Held}, {0.09, Move::Held}, {0.15, Move::Lowered}};
  for (const Case& c : cases) {
    RateController rc = settled(80ms);
    const std::uint32_t before = rc.current();
    RateFeedback r = record(80ms, static_cast<std::uint64_t>(1000 * c.share_lost + 0.5));
    r.sent = SentTraffic{1000, 1'200'000, 0};
    rc.on_tick(r);
    EXPECT_EQ(move_of(before, rc.current()), c.expected) << c.share_lost;
  }
}

// Chunks sent again are packets sent: the same losses over a stream that
// sent as much again in repair are half the share, and lower the rate only
// when that half is still a lot.
TEST(RateController, RepairPassesCountInTheLossShare) {
  struct Case {
    std::uint64_t lost;
    bool repaired;
    Move expected;
  };
  // 300 datagrams of frames, as many again of repair when repaired.
  const Case cases[] = {
      {40, false, Move::Lowered}, {40, true, Move::Held}, {80, true, Move::Lowered}, {5, true, Move::Raised}};
  for (const Case& c : cases) {
    RateController rc = settled(20ms);
    const std::uint32_t before = rc.current();
    RateFeedback r = record(20ms, c.lost);
    r.output = made(rc.current(), 1.0);
    r.sent = c.repaired ? SentTraffic{600, 720'000, 360'000} : SentTraffic{300, 360'000, 0};
    rc.on_tick(r);
    EXPECT_EQ(move_of(before, rc.current()), c.expected) << c.lost << (c.repaired ? " repaired" : "");
  }
}

// Loss while a queue stands is a buffer overflowing, and heavy loss a path
// that carries far less than it is given: the rate goes below what the path
// delivered at once. Some loss on a path without a queue is a lossy link,
// and the same queue without loss only stops rises.
TEST(RateController, OverflowAndHeavyLossLowerBelowWhatWasDelivered) {
  struct Case {
    nanoseconds path_queue;
    std::uint64_t lost;
    Move expected;
  };
  const Case cases[] = {
      {40ms, 60, Move::Lowered}, {0ms, 150, Move::Lowered}, {0ms, 60, Move::Held}, {40ms, 0, Move::Held}};
  for (const Case& c : cases) {
    // The queue has stood a while, not grown just now.
    RateController rc;
    for (int tick = 0; tick < 4; ++tick) rc.on_tick(record(20ms, 0, 0ns, c.path_queue));
    const std::uint32_t before = rc.current();
    RateFeedback r = record(20ms, c.lost, 0ns, c.path_queue);
    r.output = made(rc.current(), 1.0);
    r.sent = SentTraffic{1000, 1'200'000, 0};
    r.delivered = before / 8 / TICKS_PER_SECOND * 3 / 4;
    rc.on_tick(r);
    EXPECT_EQ(move_of(before, rc.current()), c.expected) << c.path_queue.count() << " " << c.lost;
    if (c.expected == Move::Lowered) {
      EXPECT_LT(rc.current(), before * 3 / 4);
    }
  }
}

// A screen that makes less than the target leaves part of it untried: the
// target rises no further than a little past what the path delivered, so a
// busier screen later cannot overrun a bottleneck it never met. On a 5 Mbit/s
// path with a screen making at most 4.5 Mbit/s the target stays within a
// fifth of that.
TEST(RateController, RisesStayNearWhatThePathDelivered) {
  RateController rc;
  SimulatedPath path{5e6, 20ms, 60ms};
  // Busy at first: the rate settles below the path.
  for (int tick = 0; tick < 10 * TICKS_PER_SECOND; ++tick) rc.on_tick(path.tick(rc.current()));
  for (int tick = 0; tick < 60 * TICKS_PER_SECOND; ++tick) {
    const double share = std::min(1.0, 4.5e6 / rc.current());
    rc.on_tick(path.tick(rc.current(), share));
    EXPECT_LE(rc.current(), 1.2 * 4.5e6) << tick;
  }
  // Then the screen fills the target: the overflow is answered within a tick
  // or two and the buffer does not stay full.
  double lost_before = path.lost_packets;
  nanoseconds queued{0};
  for (int tick = 0; tick < 10 * TICKS_PER_SECOND; ++tick) {
    rc.on_tick(path.tick(rc.current()));
    queued += path.queue();
  }
  EXPECT_LT(queued / (10 * TICKS_PER_SECOND), 30ms);
  EXPECT_LT(path.lost_packets - lost_before, 200.0);
}

// What was lost before the first tick (handshake, login, a wait for the
// session slot) is no loss of the video's; after it, losses count from tick
// to tick, and a counter that runs back counts none.
TEST(RateController, LossIsCountedFromTickToTickFromTheFirst) {
  RateController rc;
  rc.on_tick(record(10ms, 400));
  EXPECT_GE(rc.current(), INITIAL_BITRATE);
  std::uint32_t before = rc.current();
  rc.on_tick(record(10ms, 400));
  EXPECT_EQ(move_of(before, rc.current()), Move::Raised);
  before = rc.current();
  rc.on_tick(record(10ms, 440));  // 40 new of about 320: lowered
  EXPECT_EQ(move_of(before, rc.current()), Move::Lowered);
  before = rc.current();
  rc.on_tick(record(10ms, 450));  // 10 new: held
  EXPECT_EQ(move_of(before, rc.current()), Move::Held);
  rc.on_tick(record(10ms, 3));  // counter went backwards: none new, raised
  EXPECT_EQ(move_of(before, rc.current()), Move::Raised);
}

// Losses are found late: those of packets sent before a decrease do not
// lower the rate again unless their share grew.
TEST(RateController, HeavyLossRightAfterADecreaseLowersOnlyWhenItGrew) {
  RateController rc = settled(80ms, 1);
  const auto tick = [&](std::uint64_t lost_total) {
    const std::uint32_t before = rc.current();
    RateFeedback r = record(80ms, lost_total);
    r.sent = SentTraffic{300, 360'000, 0};
    rc.on_tick(r);
    return move_of(before, rc.current());
  };
  EXPECT_EQ(tick(100), Move::Lowered);  // a third
  EXPECT_EQ(tick(180), Move::Held);     // 80: a smaller share, right after
  EXPECT_EQ(tick(260), Move::Lowered);  // 80 again, not right after
  EXPECT_EQ(tick(360), Move::Lowered);  // 100: grew
}

TEST(RateController, AfterAQueueDecreaseItWaitsForTheQueueToAnswer) {
  RateController rc = settled(5ms);
  const auto tick = [&](nanoseconds sender_queue, nanoseconds path_queue) {
    const std::uint32_t before = rc.current();
    rc.on_tick(record(5ms, 0, sender_queue, path_queue));
    return move_of(before, rc.current());
  };
  EXPECT_EQ(tick(80ms, 0ms), Move::Lowered);
  EXPECT_EQ(tick(80ms, 0ms), Move::Held);  // frames made at the old rate still drain
  EXPECT_EQ(tick(80ms, 0ms), Move::Lowered);
  // Queues that grow past where they stood at the decrease lower it at once.
  EXPECT_EQ(tick(0ms, 95ms), Move::Lowered);
  EXPECT_EQ(tick(0ms, 100ms), Move::Held);  // draining, not past it
  EXPECT_EQ(tick(0ms, 50ms), Move::Held);   // falling
  EXPECT_EQ(tick(0ms, 40ms), Move::Held);
  EXPECT_EQ(tick(0ms, 40ms), Move::Held);   // a queue that stands
}

// Under a deep queue the rate goes below what the path delivered at once,
// not a fixed step at a time; while the path delivers well over the rate,
// the queue drains and the rate holds.
TEST(RateController, ADeepQueueLowersToWhatThePathDelivered) {
  for (const double delivered_share : {0.3, 0.6, 0.9, 1.4}) {
    RateController told = settled(5ms);
    RateController untold = settled(5ms);
    const std::uint32_t before = told.current();
    RateFeedback r = record(5ms, 0, 0ns, 80ms);
    untold.on_tick(r);
    r.delivered = static_cast<std::uint64_t>(before * delivered_share / 8.0 / TICKS_PER_SECOND);
    told.on_tick(r);
    if (delivered_share > 1) {
      // The path carries more than the rate: the queue is an older rate's,
      // and drains at this one.
      EXPECT_EQ(told.current(), before);
      continue;
    }
    EXPECT_LT(told.current(), before) << delivered_share;
    EXPECT_LE(told.current(), untold.current()) << delivered_share;
    if (delivered_share < 0.6) {
      EXPECT_LT(told.current(), untold.current()) << delivered_share;
    }
    // Never more than halved at once.
    EXPECT_GE(told.current(), before / 2) << delivered_share;
  }
}

// The sender found the path filled up as a spell of congestion began, and
// what it carried then: the rate goes below that at once, more than halved
// if need be, whatever the tick's own delivery (read a round trip late) and
// queue still show; a path that carries more than the rate leaves the
// decision to the other signals (here a clean tick: a rise).
TEST(RateController, APathFoundFilledLowersBelowWhatItCarried) {
  struct Case {
    double carried_share;  // of the rate
    nanoseconds path_queue;
    Move expected;
  };
  const Case cases[] = {{0.3, 0ms, Move::Lowered},
                        {0.3, 80ms, Move::Lowered},
                        {0.7, 0ms, Move::Lowered},
                        {1.5, 0ms, Move::Raised}};
  for (const Case& c : cases) {
    RateController rc = settled(5ms);
    const std::uint32_t before = rc.current();
    RateFeedback r = record(5ms, 0, 0ns, c.path_queue);
    r.output = made(before, 1.0);
    // The tick's delivery still reads the rate before the spell.
    r.delivered = before / 8 / TICKS_PER_SECOND;
    r.path_filled = before * c.carried_share;
    rc.on_tick(r);
    EXPECT_EQ(move_of(before, rc.current()), c.expected) << c.carried_share;
    if (c.expected == Move::Lowered) {
      EXPECT_LT(rc.current(), before * c.carried_share) << c.carried_share;
      EXPECT_GT(rc.current(), before * c.carried_share / 2) << c.carried_share;
      EXPECT_EQ(rc.last_decrease(), before);
    }
  }
}

// A tick is judged over its own length: what the encoder made fills the
// target over a tick that came soon after the last one, and leaves it mostly
// unused over a whole half second.
TEST(RateController, ATickIsJudgedOverItsOwnLength) {
  for (const bool short_tick : {false, true}) {
    RateController rc = settled(5ms);
    const std::uint32_t before = rc.current();
    RateFeedback r = record(5ms);
    // A fifth of what the target makes in half a second.
    r.output = made(rc.current(), 0.2);
    r.interval = short_tick ? 100ms : RATE_CONTROL_INTERVAL;
    rc.on_tick(r);
    EXPECT_EQ(move_of(before, rc.current()), short_tick ? Move::Raised : Move::Held) << short_tick;
  }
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

// Thirty seconds on a path, ten at 3 Mbit/s, then clear again: within two
// seconds of the spell's start the rate is below what the path carries, and
// within twenty seconds of its end back to 80 % of where it stood before, at
// any round trip up to 300 ms.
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
    int below_at = -1;
    for (int tick = 0; tick < 10 * TICKS_PER_SECOND; ++tick) {
      rc.on_tick(path.tick(rc.current()));
      if (below_at < 0 && rc.current() < 3e6) below_at = tick;
    }
    EXPECT_GE(below_at, 0) << c.rtt.count() << " " << c.capacity;
    EXPECT_LT(below_at, 2 * TICKS_PER_SECOND) << c.rtt.count() << " " << c.capacity;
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

// Above the last decrease the rate steps in proportion to the room the path
// has shown over it: small steps just past it, larger ones further on. On a
// 5 Mbit/s path with a 100 ms buffer the probes never fill the buffer and
// leave no standing queue.
TEST(RateController, ProbesInProportionToTheRoomShown) {
  RateController rc = settled(50ms, 1);
  const std::uint32_t lowered_from = rc.current();
  rc.on_tick(record(50ms, 0, 0ms, 80ms));
  ASSERT_EQ(rc.last_decrease(), lowered_from);
  std::vector<double> steps;
  double approach = 0;
  while (rc.current() < MAX_BITRATE) {
    const double from = rc.current();
    rc.on_tick(record(50ms));
    if (from < lowered_from) approach = std::max(approach, rc.current() / from - 1.0);
    if (from >= lowered_from && rc.current() < MAX_BITRATE) steps.push_back(rc.current() / from - 1.0);
  }
  ASSERT_GE(steps.size(), 3u);
  EXPECT_LT(steps.front(), approach) << "just past it, smaller than on the way back to it";
  for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i], steps[i - 1] - 1e-6) << i;
  EXPECT_GT(steps.back(), 2 * steps.front());

  // A target the encoder leaves partly unused shows no room: at the last
  // decrease it stays until the screen fills it.
  RateController partly = settled(50ms, 1);
  partly.on_tick(record(50ms, 0, 0ms, 80ms));
  for (int tick = 0; tick < 40; ++tick) {
    RateFeedback r = record(50ms);
    r.output = made(partly.current(), 0.6);
    partly.on_tick(r);
  }
  EXPECT_GE(partly.current(), scale_bitrate(lowered_from, 0.99));
  EXPECT_LT(partly.current(), scale_bitrate(lowered_from, 1.0 + steps.back()));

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
// and the last decrease stays; the first busy ticks after go on from there.
TEST(RateController, IdleKeepsTargetAndLastDecrease) {
  RateController rc;
  SimulatedPath path{4e6, 80ms};
  for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) rc.on_tick(path.tick(rc.current()));
  const std::uint32_t target = rc.current();
  const auto last_decrease = rc.last_decrease();
  ASSERT_TRUE(last_decrease.has_value());
  path.capacity = 100e6;  // nothing on the path says no, but nothing tests it
  for (const double share : {0.0, 0.05, 0.3, 0.49}) {
    for (int tick = 0; tick < 30 * TICKS_PER_SECOND; ++tick) rc.on_tick(path.tick(rc.current(), share));
    EXPECT_EQ(rc.current(), target) << share;
    EXPECT_EQ(rc.last_decrease(), last_decrease) << share;
  }
  rc.on_tick(path.tick(rc.current()));
  EXPECT_GT(rc.current(), target);
  EXPECT_LE(rc.current(), std::max(scale_bitrate(target, 1.05), scale_bitrate(*last_decrease, 1.05)));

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
  keyframe.output = EncoderOutput{1'000'000, 1'000};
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
