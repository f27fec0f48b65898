// A host with two monitors, the shared one not at the desktop's origin: the
// real host and viewer sessions on an Xvfb screen split by RandR, with the
// real capturer, codec and input synthesizer. What the viewer's picture shows
// at a pixel, a click there reaches, and the pointer sent with the frames
// points there too.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <ostream>
#include <utility>
#include <vector>

#include "app/src/host/host_media.h"
#include "hwvideo/src/monitors/monitor_list.h"
#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"
#include "tests/support/xvfb_display.h"

namespace vesk {

void PrintTo(const DesktopPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using namespace std::chrono_literals;
using test::eventually;

struct Free {
  void operator()(void* p) const { std::free(p); }
};

// A second client: paints on the root window and sees the clicks that reach
// it through a screen-wide input-only window.
class Desk {
 public:
  Desk() : conn_(xcb_connect(nullptr, nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS;
    xcb_create_window(conn_, 0, window_, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_map_window(conn_, window_);
    sync();
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  ~Desk() { xcb_disconnect(conn_); }

  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint8_t grey) {
    const std::vector<uint8_t> pixels(std::size_t{w} * h * 4, grey);
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, w, h, x, y, 0, 24,
                  static_cast<uint32_t>(pixels.size()), pixels.data());
    sync();
  }

  // Where the first button press so far happened, in desktop pixels.
  std::optional<DesktopPoint> first_press() {
    while (std::unique_ptr<xcb_generic_event_t, Free> e{xcb_poll_for_event(conn_)}) {
      if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS && !press_) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(e.get());
        press_ = DesktopPoint{b->root_x, b->root_y};
      }
    }
    return press_;
  }

  DesktopPoint pointer() {
    std::unique_ptr<xcb_query_pointer_reply_t, Free> reply(
        xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    return reply ? DesktopPoint{reply->root_x, reply->root_y} : DesktopPoint{-1, -1};
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::optional<DesktopPoint> press_;
};

class MonitorOriginTest : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {640, 240}; }
  void TearDown() override {
    link_.reset();
    test::XvfbTest::TearDown();
  }

  // Left and right halves; the right one is primary, so the host shares it.
  void split_screen() {
    ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "Sol", "320/85x240/64+0+0", "screen"}).ok());
    ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Sag", "320/85x240/64+320+0", "none"}).ok());
  }

  // The real host and viewer sessions on loopback, with the system's media.
  test::VideoLink& start_link() {
    link_.emplace(*runtime_, system_host_media(), system_viewer_media(), test::loopback_seam(host_seam_),
                  test::loopback_seam(viewer_seam_));
    return *link_;
  }

  // The viewer clicks the picture at these fractions of its size.
  void click(float fx, float fy) {
    auto& input = link_->viewer_input();
    ASSERT_EQ(input.try_send(InputEvent{InputEvent::MouseMove{fx, fy}}), TrySend::Sent);
    ASSERT_EQ(input.try_send(InputEvent{InputEvent::MouseButton{Button::Left, true}}), TrySend::Sent);
    ASSERT_EQ(input.try_send(InputEvent{InputEvent::MouseButton{Button::Left, false}}), TrySend::Sent);
  }

 private:
  // First in, last out: the seams and the link need it to the end.
  std::unique_ptr<Runtime> runtime_ = test::link_runtime();
  std::shared_ptr<test::SeamSocket> host_seam_;
  std::shared_ptr<test::SeamSocket> viewer_seam_;
  std::optional<test::VideoLink> link_;
};

TEST_F(MonitorOriginTest, ClickOnThePictureAndPointerMeetOnTheSharedMonitor) {
  // RandR lists the primary monitor first.
  split_screen();
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().describe();
  ASSERT_EQ(monitors->size(), 2u);
  ASSERT_EQ(monitors->front(), (DesktopMonitor{{0, "Sag", 320, 240, true}, 320, 0}));

  Desk desk;
  ASSERT_TRUE(desk.ok());
  // A white block at desktop (400, 40)..(415, 55): (80, 40).. on the shared
  // monitor.
  desk.fill(400, 40, 16, 16, 0xff);

  test::VideoLink& link = start_link();
  ASSERT_EQ(link.failure(), "");
  ASSERT_TRUE(eventually([&] {
    return link.viewer().status->get() == ViewerStatus::zividaved(320, 240);
  })) << link.viewer().status->get().text;

  // The picture shows the block at the shared monitor's pixels.
  constexpr std::uint32_t px = 88, py = 48;
  const FrameBuffer picture = link.viewer().frame_buffer->get();
  ASSERT_EQ(picture.width, 320u);
  ASSERT_EQ(picture.height, 240u);
  const auto red = [&](std::uint32_t x, std::uint32_t y) {
    return picture.rgba[(std::size_t{y} * 320 + x) * 4];
  };
  EXPECT_GT(red(px, py), 200) << "block not where the monitor has it";
  EXPECT_LT(red(px - 40, py), 50);

  // The viewer clicks that pixel of its picture.
  const float fx = static_cast<float>(px) / 320.0f;
  const float fy = static_cast<float>(py) / 240.0f;
  click(fx, fy);
  ASSERT_TRUE(eventually([&] { return desk.first_press().has_value(); })) << "no click arrived";
  EXPECT_EQ(*desk.first_press(), (DesktopPoint{400 + 8, 40 + 8}));
  EXPECT_EQ(desk.pointer(), (DesktopPoint{408, 48}));

  // The next picture carries the pointer relative to the shared monitor.
  desk.fill(600, 200, 8, 8, 0x80);
  const CursorPos expected{fx, fy};
  EXPECT_TRUE(eventually([&] { return link.viewer().frame_buffer->get().cursor == expected; }))
      << "cursor " << (link.viewer().frame_buffer->get().cursor ? "elsewhere" : "absent");
}

// The layout changes mid-session: the shared monitor goes and another
// primary one takes its place elsewhere, at another size. The capturer moves
// to it, and input follows: a click on a pixel of the new picture lands on
// that pixel, and the picture's far corner is the monitor's last pixel.
TEST_F(MonitorOriginTest, InputFollowsTheCapturerAcrossALayoutChange) {
  split_screen();
  Desk desk;
  ASSERT_TRUE(desk.ok());
  test::VideoLink& link = start_link();
  ASSERT_EQ(link.failure(), "");
  const auto picture_size = [&] {
    const FrameBuffer picture = link.viewer().frame_buffer->get();
    return std::pair{picture.width, picture.height};
  };
  ASSERT_TRUE(eventually([&] { return picture_size() == std::pair{320u, 240u}; }));

  ASSERT_TRUE(display().run({"xrandr", "--delmonitor", "Sag"}).ok());
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Orta", "240/64x160/42+200+40", "none"}).ok());
  // A white block at desktop (300, 100): (100, 60) on the new monitor.
  desk.fill(300, 100, 16, 16, 0xff);
  constexpr std::uint32_t px = 108, py = 68;
  ASSERT_TRUE(eventually([&] {
    const FrameBuffer picture = link.viewer().frame_buffer->get();
    return picture.width == 240 && picture.height == 160 && picture.rgba[(std::size_t{py} * 240 + px) * 4] > 200;
  })) << "picture " << picture_size().first << "x" << picture_size().second;

  click(static_cast<float>(px) / 240.0f, static_cast<float>(py) / 160.0f);
  ASSERT_TRUE(eventually([&] { return desk.first_press().has_value(); })) << "no click arrived";
  EXPECT_EQ(*desk.first_press(), (DesktopPoint{300 + 8, 100 + 8}));

  ASSERT_EQ(link.viewer_input().try_send(InputEvent{InputEvent::MouseMove{1.0f, 1.0f}}), TrySend::Sent);
  EXPECT_TRUE(eventually([&] { return desk.pointer() == DesktopPoint{200 + 239, 40 + 159}; }))
      << "pointer at " << desk.pointer().x << "," << desk.pointer().y;
}

// The host's shared monitor is the top left quarter of its screen, as a
// laptop's panel inside a larger desktop. Mid-session that monitor goes, so
// the capturer takes the whole screen, twice as wide and as high, and later
// it comes back. The session stays open and pictures keep arriving at each
// size.
class ScreenGrowthTest : public MonitorOriginTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {640, 480}; }
};

TEST_F(ScreenGrowthTest, TheSessionFollowsAScreenThatGrowsAndShrinks) {
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Kucuk", "320/85x240/64+0+0", "screen"}).ok());
  Desk desk;
  ASSERT_TRUE(desk.ok());
  test::VideoLink& link = start_link();
  ASSERT_EQ(link.failure(), "");
  // Keeps the desktop changing where both sizes show it, so the capturer has
  // new images to send.
  std::uint8_t grey = 0;
  const auto repaint = [&] { desk.fill(8, 8, 16, 16, grey += 37); };
  const auto describe = [&] {
    const FrameBuffer picture = link.viewer().frame_buffer->get();
    return std::to_string(picture.width) + "x" + std::to_string(picture.height) + ", " +
           link.viewer().status->get().text + (link.viewer_finished() ? ", viewer ended" : "");
  };
  const auto pictures_keep_arriving_at = [&](std::uint32_t w, std::uint32_t h) {
    const bool shown = eventually([&] {
      repaint();
      std::this_thread::sleep_for(20ms);
      const FrameBuffer picture = link.viewer().frame_buffer->get();
      return picture.width == w && picture.height == h &&
             link.viewer().status->get() == ViewerStatus::zividaved(w, h);
    });
    if (!shown) return false;
    const std::uint64_t seen = link.viewer().frames_received->load();
    return eventually([&] {
      repaint();
      std::this_thread::sleep_for(20ms);
      return link.viewer().frames_received->load() >= seen + 5;
    });
  };

  ASSERT_TRUE(pictures_keep_arriving_at(320, 240)) << describe();
  ASSERT_TRUE(display().run({"xrandr", "--delmonitor", "Kucuk"}).ok());
  ASSERT_TRUE(pictures_keep_arriving_at(640, 480)) << describe();
  ASSERT_TRUE(display().run({"xrandr", "--setmonitor", "*Kucuk", "320/85x240/64+0+0", "screen"}).ok());
  ASSERT_TRUE(pictures_keep_arriving_at(320, 240)) << describe();
  EXPECT_FALSE(link.viewer_finished());
  EXPECT_FALSE(link.host_finished());
}

}  // namespace
}  // namespace vesk
