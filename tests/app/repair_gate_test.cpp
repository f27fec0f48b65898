// When the video sender repeats a delta frame for a losing path, and the
// round-trip floors it judges the path's queue by.

#include "app/src/host/repair_gate.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/src/host/rtt_floor.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = RepairGate::Clock;

constexpr double STREAM = 500'000;  // bytes a second

RepairGate::Path path(bool losing, bool queue_grew = false, std::optional<double> drains = std::nullopt) {
  return RepairGate::Path{losing, queue_grew, drains, STREAM};
}

TEST(RepairGate, RepairsOnlyALosingPathWithoutAGrowingQueue) {
  struct Case {
    const char* name;
    RepairGate::Path path;
    bool expected;
  };
  const Case cases[] = {
      {"losing", path(true), true},
      {"clean", path(false), false},
      {"losing, a queue grew", path(true, true), false},
      {"losing, carried the stream twice", path(true, false, 2 * STREAM), true},
  };
  for (const Case& c : cases) {
    RepairGate gate;
    EXPECT_EQ(gate.allow(Clock::time_point{} + 1s, c.path), c.expected) << c.name;
  }
}

// Repair that fills the path shows as a growing queue: it stops at once and
// stays off for a while, however much the path loses meanwhile (its own
// second copies among the losses); each time again it stays off longer.
TEST(RepairGate, AQueueGrowingUnderRepairStopsItForLongerEachTime) {
  RepairGate gate;
  Clock::time_point now{};
  const auto frame = [&] { now += 66ms; };
  std::vector<Clock::duration> pauses;
  for (int spell = 0; spell < 5; ++spell) {
    for (int i = 0; i < 5; ++i, frame()) ASSERT_TRUE(gate.allow(now, path(true))) << spell;
    ASSERT_FALSE(gate.allow(now, path(true, true)));
    const auto stopped = now;
    frame();
    while (!gate.allow(now, path(true))) frame();
    pauses.push_back(now - stopped);
  }
  EXPECT_GE(pauses[0], RepairGate::SHORTEST_PAUSE);
  for (std::size_t i = 1; i < pauses.size(); ++i) EXPECT_GE(pauses[i], pauses[i - 1]) << i;
  EXPECT_GT(pauses.back(), 2 * pauses.front());
  EXPECT_LE(pauses.back(), RepairGate::LONGEST_PAUSE + 100ms);
}

// A queue that grows while no repair goes is not the repair's doing.
TEST(RepairGate, AQueueWithoutRepairCostsNoPause) {
  RepairGate gate;
  Clock::time_point now{};
  EXPECT_FALSE(gate.allow(now, path(false, true)));
  now += 66ms;
  EXPECT_TRUE(gate.allow(now, path(true)));
}

// Once repair has gone a while, the path must have carried stream and repair
// together; when it carried less, the repair was only filling it.
TEST(RepairGate, RepairGoesOnOnlyWhileThePathCarriesItBesideTheStream) {
  for (const double carried : {1.2 * STREAM, 1.9 * STREAM}) {
    RepairGate gate;
    Clock::time_point now{};
    int allowed = 0;
    for (int i = 0; i < 30; ++i, now += 66ms) allowed += gate.allow(now, path(true, false, carried)) ? 1 : 0;
    if (carried < 1.8 * STREAM) {
      EXPECT_LT(allowed, 30) << carried;
      EXPECT_GE(allowed, 5) << carried;  // it had to try to see
    } else {
      EXPECT_EQ(allowed, 30) << carried;
    }
  }
}

TEST(RttFloor, TheLowestSampleOfItsSpan) {
  RttFloor floor(250ms);
  const Clock::time_point t0{};
  EXPECT_FALSE(floor.floor(t0));
  floor.sample(t0, 40ms);
  floor.sample(t0 + 50ms, 30ms);
  floor.sample(t0 + 100ms, 0ns);  // no sample: ignored
  floor.sample(t0 + 100ms, 55ms);
  EXPECT_EQ(floor.floor(t0 + 100ms), 30ms);
  EXPECT_EQ(floor.floor(t0 + 300ms), 30ms);
  EXPECT_EQ(floor.floor(t0 + 301ms), 55ms);  // the 30 ms sample has aged out
  EXPECT_FALSE(floor.floor(t0 + 400ms));
}

}  // namespace
}  // namespace vesk
