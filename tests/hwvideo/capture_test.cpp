/*
 * Checks a desktop capturer against a real X server under Xvfb. A second X connection draws on the
 * root window and moves the pointer, and the capturer must then return the changed picture, an
 * empty result when nothing new was drawn, or an error. The fixture connects both clients and
 * takes the capturer's first frame, so a test using that capturer sees only its own changes. The
 * last two tests set DISPLAY themselves, because they deal with a lost server and a failed
 * connection.
 */
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hwvideo/src/capture/desktop_capturer.h"
#include "tests/support/xvfb_display.h"

namespace vesk {
namespace {

// A second client that draws on the root window and moves the pointer.
class Painter {
 public:
  Painter() : conn_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  ~Painter() { xcb_disconnect(conn_); }

  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  // BGRX pixels, the fourth byte left at 0 as X clients do.
  void put(int16_t x, int16_t y, uint16_t w, uint16_t h, const std::vector<uint8_t>& bgrx) {
    xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, w, h, x, y, 0, 24,
                  static_cast<uint32_t>(bgrx.size()), bgrx.data());
    sync();
  }

  void warp(int16_t x, int16_t y) {
    xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }

 private:
  // The server answers requests in order, so once this reply is here the drawing or pointer move
  // before it is done and a capture can rely on it. xcb hands the reply over malloc'ed, hence the
  // free.
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_ = 0;
};

// Gives neighbouring pixels different colours, so a shifted row or swapped channel shows. Bytes
// wrap at 256 (x = 100 gives 300 − 256 = 44), yet x * 3 stays distinct over 256 columns because 3
// is odd.
std::vector<uint8_t> pattern(uint16_t w, uint16_t h) {
  std::vector<uint8_t> px(size_t{w} * h * 4);
  for (uint16_t y = 0; y < h; ++y) {
    for (uint16_t x = 0; x < w; ++x) {
      uint8_t* p = &px[(size_t{y} * w + x) * 4];
      p[0] = static_cast<uint8_t>(x * 3);
      p[1] = static_cast<uint8_t>(y * 5);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 0;
    }
  }
  return px;
}

bool all_opaque(const CapturedFrame& f) {
  for (size_t i = 3; i < f.bgra.size(); i += 4) {
    if (f.bgra[i] != 255) return false;
  }
  return true;
}

class DesktopCapturerX11 : public test::XvfbTest {
 protected:
  test::XvfbOptions xvfb_options() const override { return {640, 480}; }

  // The base class goes first since painter and capturer both find the server through DISPLAY. A
  // failed ASSERT here skips the test body but still runs TearDown, where resetting an unset
  // member does nothing.
  void SetUp() override {
    test::XvfbTest::SetUp();
    ASSERT_TRUE(painter_.emplace().ok());
    auto capturer = create_desktop_capturer();
    ASSERT_TRUE(capturer.ok()) << capturer.error().describe();
    capturer_ = std::move(capturer).value();
    // A new capturer hands out the current desktop first.
    auto first = capturer_->capture(500);
    ASSERT_TRUE(first.ok()) << first.error().describe();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->width, 640u);
    EXPECT_EQ((*first)->height, 480u);
    EXPECT_TRUE(all_opaque(**first));
  }

  void TearDown() override {
    capturer_.reset();
    painter_.reset();
    test::XvfbTest::TearDown();
  }

  // Tells a quiet screen from a failure: the call must succeed and carry no frame. ASSERT_TRUE
  // leaves only this helper, so the calling test carries on.
  void expect_nothing(uint32_t timeout_ms) {
    auto frame = capturer_->capture(timeout_ms);
    ASSERT_TRUE(frame.ok()) << frame.error().describe();
    EXPECT_FALSE(frame->has_value());
  }

  std::optional<Painter> painter_;
  std::unique_ptr<DesktopCapturer> capturer_;
};

TEST_F(DesktopCapturerX11, CapturesADrawnPictureExactlyWithOpaqueAlpha) {
  const uint16_t w = 200, h = 100;
  const std::vector<uint8_t> drawn = pattern(w, h);
  // The pointer goes first: the drawing is what brings a frame, and that frame must already report
  // the new position.
  painter_->warp(321, 123);
  painter_->put(100, 50, w, h, drawn);

  auto frame = capturer_->capture(1000);
  ASSERT_TRUE(frame.ok()) << frame.error().describe();
  ASSERT_TRUE(frame->has_value());
  const CapturedFrame& f = **frame;
  ASSERT_EQ(f.bgra.size(), size_t{640} * 480 * 4);
  EXPECT_TRUE(all_opaque(f));
  EXPECT_EQ(f.cursor, (PointerPosition{321, 123}));
  for (uint16_t y = 0; y < h; ++y) {
    for (uint16_t x = 0; x < w; ++x) {
      const uint8_t* want = &drawn[(size_t{y} * w + x) * 4];
      // The picture sits at (100, 50), so its first pixel is at byte (50 * 640 + 100) * 4 = 128400
      // of the frame. Three bytes are compared because the fourth is 0 as drawn but 255 as
      // captured.
      const uint8_t* got = &f.bgra[((size_t{y} + 50) * 640 + x + 100) * 4];
      ASSERT_EQ(0, std::memcmp(want, got, 3)) << "pixel " << x << "," << y;
    }
  }
  // Outside the picture the root stays black.
  const uint8_t black[4] = {0, 0, 0, 255};
  EXPECT_EQ(0, std::memcmp(&f.bgra[(size_t{10} * 640 + 10) * 4], black, 4));
}

TEST_F(DesktopCapturerX11, StillScreenAndPointerMovesGiveNothing) {
  expect_nothing(60);
  painter_->warp(10, 10);
  painter_->warp(300, 200);
  expect_nothing(100);
  expect_nothing(60);
}

TEST_F(DesktopCapturerX11, ResolutionChangeGivesOneNothingThenTheNewSize) {
  ASSERT_TRUE(
      display()
          .run({"xrandr", "--newmode", "vesk320", "0", "320", "0", "0", "0", "240", "0", "0", "0"})
          .ok());
  ASSERT_TRUE(display().run({"xrandr", "--addmode", "screen", "vesk320"}).ok());
  ASSERT_TRUE(display().run({"xrandr", "--output", "screen", "--mode", "vesk320"}).ok());

  // The first capture after the switch reports no frame; the next one delivers the whole desktop
  // at the new size.
  expect_nothing(500);
  auto frame = capturer_->capture(500);
  ASSERT_TRUE(frame.ok()) << frame.error().describe();
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->width, 320u);
  EXPECT_EQ((*frame)->height, 240u);
  EXPECT_EQ((*frame)->bgra.size(), size_t{320} * 240 * 4);
  EXPECT_TRUE(all_opaque(**frame));

  // Changes are tracked after the reconfiguration as before.
  expect_nothing(60);
  painter_->put(0, 0, 8, 8, pattern(8, 8));
  auto changed = capturer_->capture(1000);
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(changed->has_value());
  EXPECT_EQ((*changed)->width, 320u);
}

TEST_F(DesktopCapturerX11, TakesTheFirstMonitorOnlyWithThePointerRelativeToIt) {
  // An odd width also exercises the copy's tail after its four-pixel steps.
  ASSERT_TRUE(display()
                  .run({"xrandr", "--setmonitor", "vesk-first", "203/54x101/27+100+50", "screen"})
                  .ok());
  // The fixture's capturer was created before this monitor was defined, so the test makes a fresh
  // one.
  auto made = create_desktop_capturer();
  ASSERT_TRUE(made.ok()) << made.error().describe();
  DesktopCapturer& capturer = **made;
  auto first = capturer.capture(500);
  ASSERT_TRUE(first.ok()) << first.error().describe();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->width, 203u);
  EXPECT_EQ((*first)->height, 101u);

  // Damage beside the monitor is no new image of it.
  painter_->put(400, 300, 16, 16, pattern(16, 16));
  // The monitor covers x 100 to 302 and y 50 to 150; the square starts at (400, 300), clear of
  // both.
  auto beside = capturer.capture(100);
  ASSERT_TRUE(beside.ok()) << beside.error().describe();
  EXPECT_FALSE(beside->has_value());

  const std::vector<uint8_t> drawn = pattern(203, 101);
  painter_->warp(90, 60);
  painter_->put(100, 50, 203, 101, drawn);
  auto frame = capturer.capture(1000);
  ASSERT_TRUE(frame.ok()) << frame.error().describe();
  ASSERT_TRUE(frame->has_value());
  const CapturedFrame& f = **frame;
  // The position is relative to the monitor's corner and not clamped: 90 − 100 = −10 and 60 − 50 =
  // 10.
  EXPECT_EQ(f.cursor, (PointerPosition{-10, 10}));
  // Equal sizes (203 * 101 * 4 = 82012) mean rows without padding, so one index serves both
  // buffers below.
  ASSERT_EQ(f.bgra.size(), drawn.size());
  EXPECT_TRUE(all_opaque(f));
  for (size_t i = 0; i < drawn.size(); i += 4) {
    ASSERT_EQ(0, std::memcmp(&drawn[i], &f.bgra[i], 3)) << "pixel " << i / 4;
  }
}

TEST(DesktopCapturerServerGone, CaptureFailsAndNamesTheConnection) {
  auto display = test::XvfbDisplay::start({320, 240});
  ASSERT_TRUE(display.ok()) << display.error().describe();
  // Held in an optional so that reset() can end the server while the capturer is still alive.
  std::optional<test::XvfbDisplay> server(std::move(display).value());
  test::ScopedEnv env("DISPLAY", server->name());
  auto capturer = create_desktop_capturer();
  ASSERT_TRUE(capturer.ok()) << capturer.error().describe();
  ASSERT_TRUE((*capturer)->capture(500).ok());
  server.reset();
  auto frame = (*capturer)->capture(200);
  ASSERT_FALSE(frame.ok());
  // rfind from position 0 can match only at the start, so this is a prefix test and the message
  // may go on with details.
  EXPECT_EQ(frame.error().message().rfind("X connection lost", 0), 0u) << frame.error().describe();
}

TEST(DesktopCapturerNoDisplay, CreationFailsNamingTheConnection) {
  for (const char* display : {"", ":4242"}) {
    SCOPED_TRACE(display);
    test::ScopedEnv env("DISPLAY", display);
    auto capturer = create_desktop_capturer();
    ASSERT_FALSE(capturer.ok());
    EXPECT_EQ(capturer.error().message(), "X11 ekran yakalama başlatılamadı");
  }
}

}  // namespace
}  // namespace vesk
