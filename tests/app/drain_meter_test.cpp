// What the video sender learns of the path's drain from its own count of
// delivered bytes.

#include "app/src/host/drain_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = DrainMeter::Clock;

struct Sample {
  std::chrono::milliseconds at;
  std::int64_t delivered;
  bool restart = false;
};

TEST(DrainMeter, ReadsTheBestWindowOfTheLastSeconds) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::chrono::milliseconds asked_at;
    std::optional<double> expected;  // bytes a second
  };
  const Case cases[] = {
      {"no window yet", {{0ms, 0}, {10ms, 5'000}}, 10ms, std::nullopt},
      {"a burst read over one window", {{0ms, 0}, {5ms, 30'000}, {20ms, 40'000}}, 20ms, 2'000'000},
      // A slow link drains a burst at its own rate whatever the window.
      {"a slow drain",
       {{0ms, 0}, {20ms, 5'000}, {40ms, 10'000}, {60ms, 15'000}},
       60ms,
       250'000},
      {"the best window counts",
       {{0ms, 0}, {20ms, 2'000}, {40ms, 42'000}, {60ms, 44'000}},
       60ms,
       2'000'000},
      // A long quiet gap gives a long window: a low rate, not a wrong one.
      {"a quiet gap", {{0ms, 0}, {200ms, 10'000}}, 200ms, 50'000},
      // Bytes dropped unsent are no drain.
      {"a restart spans no window", {{0ms, 0}, {20ms, 50'000, true}, {30ms, 51'000}}, 30ms, std::nullopt},
      {"forgotten after its memory", {{0ms, 0}, {20ms, 40'000}}, 2'020ms, std::nullopt},
      {"kept within it", {{0ms, 0}, {20ms, 40'000}}, 1'500ms, 2'000'000},
  };
  const Clock::time_point start{};
  for (const Case& c : cases) {
    DrainMeter meter;
    for (const Sample& s : c.samples) meter.sample(start + s.at, s.delivered, s.restart);
    const auto rate = meter.rate(start + c.asked_at);
    ASSERT_EQ(rate.has_value(), c.expected.has_value()) << c.name;
    if (rate) {
      EXPECT_NEAR(*rate, *c.expected, *c.expected * 1e-9) << c.name;
    }
  }
}

// A token bucket lets its burst through at once and aggregated
// acknowledgements report a frame's delivery in one go: a short window reads
// that as the path's rate, a window of a few frame intervals reads what the
// path carried.
TEST(DrainMeter, LongWindowsAreNotInflatedByBursts) {
  const Clock::time_point start{};
  DrainMeter burst(DrainMeter::BURST_WINDOW);
  DrainMeter carried(DrainMeter::CARRIED_WINDOW);
  // A path carrying 250 kB/s whose deliveries show in 15 kB steps every 60 ms
  // with nothing in between.
  std::int64_t delivered = 0;
  for (int ms = 0; ms <= 2'000; ms += 5) {
    if (ms % 60 == 0) delivered += 15'000;
    burst.sample(start + std::chrono::milliseconds(ms), delivered);
    carried.sample(start + std::chrono::milliseconds(ms), delivered);
  }
  const auto at = start + 2'000ms;
  ASSERT_TRUE(burst.rate(at) && carried.rate(at));
  EXPECT_GT(*burst.rate(at), 500'000);
  EXPECT_LT(*carried.rate(at), 350'000);
  EXPECT_GT(*carried.rate(at), 200'000);
}

// The newest window alone tells what a path carries now, where the best of
// the last seconds still holds a wider path's; it is forgotten a window after
// it ended, and with a restart.
TEST(DrainMeter, TheLatestWindowReadsThePathAsItIsNow) {
  const Clock::time_point start{};
  DrainMeter meter(DrainMeter::CARRIED_WINDOW);
  std::int64_t delivered = 0;
  // A second at 1 MB/s, then the path narrows to 300 kB/s.
  for (int ms = 0; ms <= 1'000; ms += 10) {
    meter.sample(start + std::chrono::milliseconds(ms), delivered);
    delivered += 10'000;
  }
  for (int ms = 1'010; ms <= 1'600; ms += 10) {
    delivered += 3'000;
    meter.sample(start + std::chrono::milliseconds(ms), delivered);
  }
  const auto at = start + 1'600ms;
  ASSERT_TRUE(meter.rate(at) && meter.latest(at));
  EXPECT_GT(*meter.rate(at), 900'000);
  EXPECT_NEAR(*meter.latest(at), 300'000, 10'000);
  EXPECT_FALSE(meter.latest(at + DrainMeter::CARRIED_WINDOW));
  meter.sample(at + 10ms, delivered, true);
  EXPECT_FALSE(meter.latest(at + 10ms));
}

}  // namespace
}  // namespace vesk
