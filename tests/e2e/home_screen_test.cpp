// The real window on a private Xvfb: it opens with its title, size, theme
// and bars, and draws emoji and pictograms in colour.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/window_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

class VeskWindow : public ::testing::Test {
 protected:
  TempDir temp_;
  const fs::path dir_ = temp_.path();

  // Polls screenshots until `ready` holds for one, or gives up.
  template <typename Ready>
  std::optional<Screenshot> wait_for_screen(const std::string& display, Ready&& ready, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = take_screenshot(display, dir_);
      if (shot && ready(*shot)) return *shot;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }

  // The program's window on `display`, with software GL as under any Xvfb.
  auto start_window(const std::string& display) {
    return ChildProcess::start({vesk_program().string()},
                               {{"DISPLAY", display}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"NO_COLOR", "1"}}, dir_,
                               dir_ / "vesk.log");
  }
};

constexpr Screenshot::Pixel TOP_BAR{0x0A, 0x0B, 0x0E};
constexpr Screenshot::Pixel PANEL{0x0E, 0x0F, 0x13};
constexpr Screenshot::Pixel ACCENT{0xFF, 0x6A, 0x3D};

bool near(Screenshot::Pixel a, Screenshot::Pixel b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// Whether the rectangle holds a strongly coloured pixel: emoji do, the grey
// text, a "?" or a missing-glyph box never do.
bool has_saturated(const Screenshot& s, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const auto p = s.at(x, y);
      const int hi = std::max({p.r, p.g, p.b}), lo = std::min({p.r, p.g, p.b});
      if (hi - lo > 40) return true;
    }
  }
  return false;
}

TEST_F(VeskWindow, HomeScreenOpensWithThemeBarsEmojiAndPictograms) {
  auto xvfb = XvfbDisplay::start({1280, 1024});
  ASSERT_TRUE(xvfb) << xvfb.error().describe();
  auto vesk = start_window(xvfb->name());
  ASSERT_TRUE(vesk) << vesk.error().describe();

  auto shot = wait_for_screen(xvfb->name(), [](const Screenshot& s) {
    return near(s.at(300, 10), TOP_BAR, 2) && near(s.at(600, 700), PANEL, 2);
  });
  ASSERT_TRUE(shot) << "the window never showed the home screen";

  // The window: our own title, size, no system frame (it sits at 0,0).
  auto search = run_output({"xdotool", "search", "--name", "^Vesk Vuvuzoz$"}, xvfb->name());
  ASSERT_TRUE(search) << search.error().describe();
  const std::string id = search->substr(0, search->find('\n'));
  auto geometry = run_output({"xdotool", "getwindowgeometry", id}, xvfb->name());
  ASSERT_TRUE(geometry);
  EXPECT_NE(geometry->find("Geometry: 1120x940"), std::string::npos) << *geometry;

  // Top bar over the panel, with the separator line under it.
  EXPECT_TRUE(near(shot->at(500, 37), TOP_BAR, 2) || near(shot->at(500, 36), TOP_BAR, 2));
  EXPECT_TRUE(shot->has_colour(0, 36, 1120, 41, {0x25, 0x28, 0x30}, 3));
  // The flame pictogram and the middle dot in the accent colour.
  EXPECT_TRUE(shot->has_colour(8, 5, 32, 33, ACCENT, 40));
  // Round window buttons at the right end of the bar.
  EXPECT_TRUE(shot->has_colour(1040, 10, 1110, 28, {0x4A, 0x28, 0x22}, 6));
  EXPECT_TRUE(shot->has_colour(1040, 10, 1110, 28, {0x33, 0x38, 0x42}, 6));
  // The start button is filled with the accent colour.
  EXPECT_TRUE(near(shot->mean(30, 285, 150, 305), ACCENT, 12));
  // Emoji in colour: 📋 beside the address and 🔄 beside the password.
  EXPECT_TRUE(has_saturated(*shot, 120, 140, 175, 170));
  EXPECT_TRUE(has_saturated(*shot, 60, 215, 120, 245));
  // Bottom bar with the padlock badge in the accent colour at the right.
  EXPECT_TRUE(near(shot->at(600, 925), TOP_BAR, 2));
  EXPECT_TRUE(shot->has_colour(960, 910, 1110, 935, ACCENT, 40));
}

TEST_F(VeskWindow, TopBarMovesMaximisesAndRestoresTheWindow) {
  auto xvfb = XvfbDisplay::start({1280, 1024});
  ASSERT_TRUE(xvfb) << xvfb.error().describe();
  auto vesk = start_window(xvfb->name());
  ASSERT_TRUE(vesk) << vesk.error().describe();
  ASSERT_TRUE(wait_for_screen(xvfb->name(), [](const Screenshot& s) { return near(s.at(300, 10), TOP_BAR, 2); }));
  auto search = run_output({"xdotool", "search", "--name", "^Vesk Vuvuzoz$"}, xvfb->name());
  ASSERT_TRUE(search);
  const std::string id = search->substr(0, search->find('\n'));
  const auto geometry = [&] {
    auto out = run_output({"xdotool", "getwindowgeometry", id}, xvfb->name());
    return out ? *out : std::string();
  };
  const auto eventually = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (geometry().find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return geometry();
  };

  // Drag the bar by (100, 80): the window follows.
  ASSERT_TRUE(xvfb->run({"xdotool", "mousemove", "500", "18", "mousedown", "1", "sleep", "0.3", "mousemove", "550",
                         "58", "sleep", "0.3", "mousemove", "600", "98", "sleep", "0.3", "mouseup", "1"}));
  EXPECT_NE(eventually("Position: 100,80").find("Position: 100,80"), std::string::npos) << geometry();

  // Double click: maximised to the screen; again: back to the old place and
  // size. A loaded machine may draw the two clicks too far apart to pair
  // them, so a pair that did nothing is tried again; under a sanitizer on a
  // busy machine a frame can outlast the double-click time several times.
  const auto double_click_until = [&](const char* x, const char* y, const std::string& wanted) {
    for (int attempt = 0; attempt < 6 && geometry().find(wanted) == std::string::npos; ++attempt) {
      EXPECT_TRUE(xvfb->run({"xdotool", "mousemove", x, y, "click", "--repeat", "2", "--delay", "60", "1"}));
      eventually(wanted);
    }
    return geometry();
  };
  EXPECT_NE(double_click_until("700", "98", "Geometry: 1280x1024").find("Geometry: 1280x1024"), std::string::npos)
      << geometry();
  const std::string restored = double_click_until("700", "18", "Geometry: 1120x940");
  EXPECT_NE(restored.find("Geometry: 1120x940"), std::string::npos) << restored;
  EXPECT_NE(restored.find("Position: 100,80"), std::string::npos) << restored;
}

TEST_F(VeskWindow, WithoutADisplayPrintsTheToolkitErrorAndExitsOne) {
  auto vesk = ChildProcess::start({vesk_program().string()}, {{"DISPLAY", ""}, {"NO_COLOR", "1"}}, dir_,
                                  dir_ / "vesk.log");
  ASSERT_TRUE(vesk) << vesk.error().describe();
  EXPECT_EQ(vesk->wait_exit(20), 1);
  std::ifstream log(dir_ / "vesk.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Error: pencere sistemi başlatılamadı: X11:"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vesk::test
