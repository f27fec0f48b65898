/*
 * Checks how X11 monitors are listed and which one is chosen for sharing. The fixture's tests run
 * against an Xvfb screen of 1600 × 900, reshape it with xrandr and compare the whole list,
 * positions included; one of them also captures a frame to see that it matches the listing. The
 * choice itself is tested on plain values, without a display.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "hwvideo/src/capture/desktop_capturer.h"
#include "hwvideo/src/monitors/monitor_list.h"
#include "tests/support/xvfb_display.h"

namespace vesk {

// GoogleTest finds this by argument-dependent lookup when a comparison fails. It has to stay
// outside the unnamed namespace below, where that lookup would not see it.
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
  // With no monitor set up, the entry covers the full screen at the origin and is not marked
  // primary.
  const std::vector<DesktopMonitor> expected = {{{0, "screen", 1600, 900, false}, 0, 0}};
  EXPECT_EQ(*monitors, expected);
}

TEST_F(MonitorListX11, TwoMonitorsInDisplayOrderWithPrimaryAndNonAsciiName) {
  // The left one takes over the screen's output; "*" marks the primary.
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "Sol-Ekran", "1000/265x900/238+0+0", "screen"}).ok());
  // The geometry is width/mm x height/mm + x + y. This one starts at 1000, where the left one
  // ends, and 1000 + 600 fills the 1600 pixels. "none" makes a monitor without an output.
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Sağ-Ekran-ışık", "600/159x900/238+1000+0", "none"}).ok());

  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().describe();
  // RandR lists the primary monitor first; each keeps its place on the desktop.
  const std::vector<DesktopMonitor> expected = {{{0, "Sağ-Ekran-ışık", 600, 900, true}, 1000, 0},
                                                {{1, "Sol-Ekran", 1000, 900, false}, 0, 0}};
  EXPECT_EQ(*monitors, expected);
}

// A monitor that hangs off the screen is listed as the part that lies on it,
// and that part is what the capturer takes: one rule, one cut.
TEST_F(MonitorListX11, MonitorOffTheScreenIsCutAndCapturedAsListed) {
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Taşan", "800/212x600/159+1200+500", "screen"}).ok());
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().describe();
  ASSERT_EQ(monitors->size(), 1u);
  // The monitor starts at 1200, 500 and would reach 2000 × 1100. On a 1600 × 900 screen that
  // leaves 1600 - 1200 = 400 columns and 900 - 500 = 400 rows.
  EXPECT_EQ(monitors->front(), (DesktopMonitor{{0, "Taşan", 400, 400, true}, 1200, 500}));

  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer.ok()) << capturer.error().describe();
  auto frame = (*capturer)->capture(1000);
  ASSERT_TRUE(frame.ok()) << frame.error().describe();
  // A successful capture can still hold no frame, so this is checked before the frame is read.
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->width, 400u);
  EXPECT_EQ((*frame)->height, 400u);
  EXPECT_EQ((*frame)->origin, (DesktopOrigin{1200, 500}));
}

TEST(SharedMonitor, PrimaryElseFirstPassingOverMonitorsOffTheScreen) {
  const DesktopMonitor left{{0, "a", 800, 600, false}, 0, 0};
  const DesktopMonitor right{{1, "b", 1024, 768, false}, 800, 0};
  const DesktopMonitor primary{{2, "c", 640, 480, true}, 1824, 0};
  // Size zero stands for a monitor with no part on the screen. Being primary does not help it: the
  // third case below passes over it and takes the first usable one.
  const DesktopMonitor primary_off{{3, "d", 0, 0, true}, 1600, 900};
  const DesktopMonitor off{{4, "e", 0, 0, false}, 1600, 900};
  struct Case {
    std::vector<DesktopMonitor> monitors;
    std::optional<DesktopMonitor> expected;
  };
  const Case cases[] = {
      {{left, right}, left},
      {{left, right, primary}, primary},
      {{primary_off, right}, right},
      {{off, primary_off}, std::nullopt},
      {{}, std::nullopt},
  };
  // The number of monitors is printed on failure to help tell the cases apart.
  for (const Case& c : cases) EXPECT_EQ(shared_monitor(c.monitors), c.expected) << c.monitors.size();
}

TEST(MonitorList, NoDisplayFailsWithItsText) {
  // Relies on no X server answering on this display number, so that connecting fails.
  test::ScopedEnv env("DISPLAY", ":4243");
  auto monitors = list_monitors();
  ASSERT_FALSE(monitors.ok());
  EXPECT_EQ(monitors.error().message(), "monitörler alınamadı");
}

}  // namespace
}  // namespace vesk
