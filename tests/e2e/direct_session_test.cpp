// A direct session in real windows: a host sharing one Xvfb display, the
// `vesk` window on a second one, driven with xdotool like a user would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/src/host/direct_host.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using Pixel = Screenshot::Pixel;

constexpr Pixel RED{0xE0, 0x30, 0x30};
constexpr Pixel GREEN{0x30, 0xC0, 0x40};
constexpr Pixel BLUE{0x30, 0x50, 0xE0};
constexpr Pixel YELLOW{0xE0, 0xD0, 0x30};
constexpr Pixel ACCENT{0xFF, 0x6A, 0x3D};
constexpr Pixel ERROR_RED{0xDC, 0x50, 0x50};

// Where the window's widgets are (the window sits at 0,0 without a window
// manager); see the home and viewer screen layouts.
constexpr int DISCONNECT_BUTTON[] = {80, 62};
// The 1024 x 768 host picture fills the 1120 points of width under the
// status bar: scale 1120/1024, top at 87.
constexpr double PICTURE_TOP = 87;
constexpr double PICTURE_SCALE = 1120.0 / 1024.0;

bool near(Pixel a, Pixel b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The texts of the KeyPress events in xev's output, in order (its
// locale-aware lookup line; the Latin-1 one repeats it).
std::string typed_text(const fs::path& xev_log) {
  std::ifstream in(xev_log);
  std::string line, text;
  bool in_press = false;
  while (std::getline(in, line)) {
    if (line.rfind("KeyPress event", 0) == 0) in_press = true;
    if (line.rfind("KeyRelease event", 0) == 0) in_press = false;
    // XmbLookupString gives 2 bytes: (c3 87) "Ç"
    if (!in_press || line.find("XmbLookupString gives") == std::string::npos) continue;
    const auto open = line.find('"');
    const auto close = line.rfind('"');
    if (open != std::string::npos && close > open) text += line.substr(open + 1, close - open - 1);
  }
  return text;
}

class DirectSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "host");
    fs::create_directories(dir_ / "viewer");
  }

  template <typename Ready>
  std::optional<Screenshot> wait_for_screen(const std::string& display, Ready&& ready, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = take_screenshot(display, dir_);
      if (shot && ready(*shot)) return *shot;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  template <typename Ready>
  static bool wait_until(Ready&& ready, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return ready();
  }

  TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(DirectSession, ViewerWindowShowsAndDrivesTheHostThenReturnsHome) {
  auto host_display = XvfbDisplay::start({1024, 768});
  ASSERT_TRUE(host_display) << host_display.error().describe();
  auto viewer_display = XvfbDisplay::start({1280, 1024});
  ASSERT_TRUE(viewer_display) << viewer_display.error().describe();
  const std::string A = host_display->name();
  const std::string B = viewer_display->name();

  // The host's screen: four coloured quarters on the root window.
  const fs::path picture = dir_ / "picture.png";
  ASSERT_TRUE(host_display->run({"convert", "-size", "1024x768", "xc:black", "-fill", "#E03030", "-draw",
                                 "rectangle 0,0 511,383", "-fill", "#30C040", "-draw", "rectangle 512,0 1023,383",
                                 "-fill", "#3050E0", "-draw", "rectangle 0,384 511,767", "-fill", "#E0D030", "-draw",
                                 "rectangle 512,384 1023,767", picture.string()}));
  {
    auto show = ChildProcess::start({"display", "-window", "root", picture.string()}, {{"DISPLAY", A}}, dir_,
                                    dir_ / "display.log");
    ASSERT_TRUE(show);
    show->wait_exit(20);
  }
  // Key presses that reach the host's screen, as text.
  auto xev = ChildProcess::start({"stdbuf", "-oL", "xev", "-root", "-event", "keyboard"},
                                 {{"DISPLAY", A}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}}, dir_,
                                 dir_ / "xev.log");
  ASSERT_TRUE(xev);

  // The host, sharing display A with a known password.
  const std::uint16_t port = free_udp_port();
  ScopedEnv display_env("DISPLAY", A);
  DirectHostHandle host = start_direct_host(port, "482913", HostEnvironment{dir_ / "host", {}});
  ASSERT_EQ(host.device_code.size(), 64u);

  // The viewer window on display B, with the Turkish layout for typing.
  ASSERT_TRUE(viewer_display->run({"setxkbmap", "tr"}));
  // No auto-repeat: a busy machine may hold a typed key long enough for one.
  ASSERT_TRUE(viewer_display->run({"xset", "r", "off"}));
  auto vesk = ChildProcess::start({vesk_program().string()},
                                  {{"DISPLAY", B},
                                   {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                   {"NO_COLOR", "1"},
                                   {"VESK_LAYOUT_FILE", (dir_ / "layout.tsv").string()}},
                                  dir_ / "viewer", dir_ / "vesk.log");
  ASSERT_TRUE(vesk) << vesk.error().describe();
  ASSERT_TRUE(wait_for_screen(B, [](const Screenshot& s) { return near(s.mean(30, 285, 150, 305), ACCENT, 12); }, 60))
      << "the home screen never showed";

  const auto click = [&](const int* at) {
    ASSERT_TRUE(viewer_display->run(
        {"xdotool", "mousemove", std::to_string(at[0]), std::to_string(at[1]), "sleep", "0.2", "click", "1"}));
  };
  const auto type = [&](const std::string& text) {
    ASSERT_TRUE(viewer_display->run({"xdotool", "type", "--delay", "20", text}));
  };
  const Status connected =
      connect_from_home_screen(B, dir_ / "layout.tsv", "127.0.0.1:" + std::to_string(port), "482913", host.device_code);
  ASSERT_TRUE(connected) << connected.error().describe();

  // The host's picture in the viewer window, quarter by quarter.
  const auto at = [](double fx, double fy) {
    return std::pair<int, int>{static_cast<int>(fx * 1024 * PICTURE_SCALE),
                               static_cast<int>(PICTURE_TOP + fy * 768 * PICTURE_SCALE)};
  };
  const auto quarter = [&](const Screenshot& s, double fx, double fy) {
    const auto [x, y] = at(fx, fy);
    return s.mean(x - 20, y - 20, x + 20, y + 20);
  };
  const auto shows_picture = [&](const Screenshot& s) {
    return near(quarter(s, 0.25, 0.25), RED, 40) && near(quarter(s, 0.75, 0.25), GREEN, 40) &&
           near(quarter(s, 0.25, 0.75), BLUE, 40) && near(quarter(s, 0.75, 0.75), YELLOW, 40);
  };
  const auto shows_failure = [](const Screenshot& s) { return s.has_colour(170, 50, 700, 80, ERROR_RED, 30); };
  // A handshake that outlasts the host's accept window on a loaded machine
  // fails; the user then disconnects and presses connect again, the form
  // keeps what was typed.
  std::optional<Screenshot> shot;
  for (int attempt = 0; attempt < 3 && !shot; ++attempt) {
    if (attempt > 0) {
      click(DISCONNECT_BUTTON);
      ASSERT_TRUE(wait_for_screen(B, [](const Screenshot& s) { return near(s.mean(30, 285, 150, 305), ACCENT, 12); },
                                  30))
          << "the home screen did not come back after a failed attempt";
      ASSERT_TRUE(click_item(B, dir_ / "layout.tsv", "direct_connect"));
    }
    auto seen = wait_for_screen(B, [&](const Screenshot& s) { return shows_picture(s) || shows_failure(s); }, 60);
    if (seen && shows_picture(*seen)) shot = seen;
  }
  std::ifstream vesk_log(dir_ / "vesk.log");
  std::stringstream log_text;
  log_text << vesk_log.rdbuf();
  ASSERT_TRUE(shot) << "the viewer never showed the host's picture; host status: " << host.status->get().text
                    << "\n" << log_text.str();

  // Moving the pointer over the picture moves the host's pointer.
  const auto [px, py] = at(0.75, 0.25);
  ASSERT_TRUE(viewer_display->run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)}));
  ASSERT_TRUE(viewer_display->run({"xdotool", "mousemove_relative", "--", "1", "1"}));
  std::string where;
  EXPECT_TRUE(wait_until(
      [&] {
        auto out = run_output({"xdotool", "getmouselocation"}, A);
        int x = 0, y = 0;
        if (!out || std::sscanf(out->c_str(), "x:%d y:%d", &x, &y) != 2) return false;
        where = *out;
        return std::abs(x - 769) <= 4 && std::abs(y - 193) <= 4;
      },
      30))
      << "host pointer at " << where;

  // Typing over the picture reaches the host's display, Turkish letters too.
  type("Merhaba ÇÖÜ şğı");
  EXPECT_TRUE(wait_until([&] { return typed_text(dir_ / "xev.log") == "Merhaba ÇÖÜ şğı"; }, 30))
      << "host received: \"" << typed_text(dir_ / "xev.log") << "\"";

  // Disconnecting brings the home screen back.
  click(DISCONNECT_BUTTON);
  EXPECT_TRUE(wait_for_screen(B, [](const Screenshot& s) { return near(s.mean(30, 285, 150, 305), ACCENT, 12); }, 30))
      << "the home screen did not come back";

  host.stop->store(true);
}

}  // namespace
}  // namespace vesk::test
