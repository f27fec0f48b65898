// Log lines paced per key on a fake clock.

#include "base/line_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(LinePacer, OneLinePerKeyPerIntervalStandingForWhatWasLeftOut) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LinePacer pacer([&] { return now; }, 1min, 2);
  EXPECT_EQ(pacer.pass("a"), 1u);
  for (int i = 0; i < 5; ++i) {
    now += 10s;
    EXPECT_EQ(pacer.pass("a"), std::nullopt) << i;
  }
  EXPECT_EQ(pacer.pass("b"), 1u);  // a key of its own
  now += 10s;                      // a minute since a's line
  EXPECT_EQ(pacer.pass("a"), 6u);
  EXPECT_EQ(pacer.pass("a"), std::nullopt);

  // Room for two keys: a third makes room by the longest quiet one, which
  // may then log again early; the others keep their pace.
  now += 1s;
  EXPECT_EQ(pacer.pass("c"), 1u);
  EXPECT_EQ(pacer.pass("b"), 1u);
  EXPECT_EQ(pacer.pass("c"), std::nullopt);
}

}  // namespace
}  // namespace vesk
