#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "hwvideo/src/monitors/monitor_list.h"
#include "tests/support/xvfb_display.h"

namespace vesk {

void PrintTo(const DesktopMonitor& d, std::ostream* os) {
  const MonitorInfo& m = d.info;
  *os << "{" << m.id << ", \"" << m.name << "\", " << m.width << "x" << m.height << "+" << d.x
      << "+" << d.y << (m.is_primary ? ", primary}" : "}");
}

namespace {

class MonitorListX11 : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {1600, 900}; }
};

TEST_F(MonitorListX11, SingleScreenIsOneMonitor) {
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().describe();
  const std::vector<DesktopMonitor> expected = {{{0, "screen", 1600, 900, false}, 0, 0}};
  EXPECT_EQ(*monitors, expected);
}

TEST_F(MonitorListX11, TwoMonitorsInDisplayOrderWithPrimaryAndNonAsciiName) {
  // The left one takes over the screen's output; "*" marks the primary.
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "Sol-Ekran", "1000/265x900/238+0+0", "screen"}).ok());
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Sağ-Ekran-ışık", "600/159x900/238+1000+0", "none"}).ok());

  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().describe();
  // RandR lists the primary monitor first; each keeps its place on the desktop.
  const std::vector<DesktopMonitor> expected = {{{0, "Sağ-Ekran-ışık", 600, 900, true}, 1000, 0},
                                                {{1, "Sol-Ekran", 1000, 900, false}, 0, 0}};
  EXPECT_EQ(*monitors, expected);
}

TEST(MonitorList, NoDisplayFailsWithItsText) {
  test::ScopedEnv env("DISPLAY", ":4243");
  auto monitors = list_monitors();
  ASSERT_FALSE(monitors.ok());
  EXPECT_EQ(monitors.error().message(), "monitörler alınamadı");
}

}  // namespace
}  // namespace vesk
