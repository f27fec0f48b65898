#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hwvideo/src/capture/desktop_capturer.h"
#include "hwvideo/src/capture/desktop_duplication.h"
#include "hwvideo/src/capture/pointer_reader.h"
#include "tests/support/xvfb_display.h"

namespace vesk {
namespace {

// ---------------------------------------------------------------------------
// The capturer's algorithm over a scripted duplication layer.

enum class FailAt { None, Adapter, EnumOutputs, Duplicate, Acquire, Staging, Map, Recreate };

struct FakeDisplay {
  FailAt fail = FailAt::None;
  std::deque<AcquireStatus> acquires;  // WaitTimeout when empty
  int64_t present_time = 1;
  bool with_resource = true;
  uint32_t width = 3;
  uint32_t height = 2;
  uint32_t row_pitch = 16;  // wider than width × 4
  std::vector<uint8_t> pixels;
  bool frame_held = false;
  int duplications = 0;
  std::vector<std::pair<uint32_t, uint32_t>> staging_sizes;
};

struct FakeResource final : DesktopResource {
  FakeResource(uint32_t w, uint32_t h) : w(w), h(h) {}
  uint32_t width() const override { return w; }
  uint32_t height() const override { return h; }
  uint32_t w, h;
};

struct FakeStaging final : StagingTexture {};

struct FakeDuplication final : OutputDuplication {
  explicit FakeDuplication(FakeDisplay& d) : d(d) {}
  Result<AcquiredFrame> acquire_next_frame(uint32_t) override {
    if (d.frame_held) return Error("frame still held");
    if (d.fail == FailAt::Acquire) return Error("acquire broke");
    AcquiredFrame frame;
    if (!d.acquires.empty()) {
      frame.status = d.acquires.front();
      d.acquires.pop_front();
    }
    if (frame.status == AcquireStatus::Acquired) {
      d.frame_held = true;
      frame.info.last_present_time = d.present_time;
      frame.info.pointer = PointerPosition{7, -2};
      if (d.with_resource) frame.resource = std::make_unique<FakeResource>(d.width, d.height);
    }
    return frame;
  }
  void release_frame() override { d.frame_held = false; }
  FakeDisplay& d;
};

struct FakeOutput final : DisplayOutput {
  explicit FakeOutput(FakeDisplay& d) : d(d) {}
  Result<std::unique_ptr<OutputDuplication>> duplicate_output(GraphicsDevice&) override {
    if (d.fail == FailAt::Duplicate || (d.fail == FailAt::Recreate && d.duplications > 0)) {
      return Error("duplicate broke");
    }
    ++d.duplications;
    return std::unique_ptr<OutputDuplication>(std::make_unique<FakeDuplication>(d));
  }
  FakeDisplay& d;
};

struct FakeAdapter final : GraphicsAdapter {
  explicit FakeAdapter(FakeDisplay& d) : d(d) {}
  Result<std::unique_ptr<DisplayOutput>> enum_outputs(uint32_t index) override {
    if (d.fail == FailAt::EnumOutputs || index != 0) return Error("no output");
    return std::unique_ptr<DisplayOutput>(std::make_unique<FakeOutput>(d));
  }
  FakeDisplay& d;
};

struct FakeDevice final : GraphicsDevice {
  explicit FakeDevice(FakeDisplay& d) : d(d) {}
  Result<std::unique_ptr<GraphicsAdapter>> adapter() override {
    if (d.fail == FailAt::Adapter) return Error("no adapter");
    return std::unique_ptr<GraphicsAdapter>(std::make_unique<FakeAdapter>(d));
  }
  Result<std::unique_ptr<StagingTexture>> create_staging_texture(uint32_t w, uint32_t h) override {
    if (d.fail == FailAt::Staging) return Error("out of memory");
    d.staging_sizes.emplace_back(w, h);
    return std::unique_ptr<StagingTexture>(std::make_unique<FakeStaging>());
  }
  Status copy_resource(const DesktopResource&, StagingTexture&) override { return ok_status(); }
  Result<MappedTexture> map(StagingTexture&) override {
    if (d.fail == FailAt::Map) return Error("map broke");
    d.pixels.resize(size_t{d.row_pitch} * d.height);
    return MappedTexture{d.pixels.data(), d.row_pitch};
  }
  void unmap(StagingTexture&) override {}
  FakeDisplay& d;
};

Result<DesktopCapturer> fake_capturer(FakeDisplay& d) {
  return DesktopCapturer::create(std::make_unique<FakeDevice>(d));
}

TEST(DesktopCapturerAlgorithm, CopiesRowsWithoutPaddingAndMakesAlphaOpaque) {
  // Narrow rows, and rows long enough for the vector path plus a tail.
  for (uint32_t width : {3u, 9u}) {
    SCOPED_TRACE(width);
    FakeDisplay d;
    d.width = width;
    d.row_pitch = width * 4 + 4;
    d.acquires = {AcquireStatus::Acquired};
    d.pixels.resize(size_t{d.row_pitch} * d.height);
    for (size_t i = 0; i < d.pixels.size(); ++i) d.pixels[i] = static_cast<uint8_t>(i);
    auto capturer = fake_capturer(d);
    ASSERT_TRUE(capturer.ok()) << capturer.error().describe();

    auto frame = capturer->capture(60);
    ASSERT_TRUE(frame.ok()) << frame.error().describe();
    ASSERT_TRUE(frame->has_value());
    const CapturedFrame& f = **frame;
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.height, 2u);
    EXPECT_EQ(f.cursor, (PointerPosition{7, -2}));
    std::vector<uint8_t> expected;
    for (uint32_t y = 0; y < d.height; ++y) {
      for (uint32_t b = 0; b < width * 4; ++b) {
        expected.push_back(b % 4 == 3 ? 255 : static_cast<uint8_t>(y * d.row_pitch + b));
      }
    }
    EXPECT_EQ(f.bgra, expected);
    EXPECT_FALSE(d.frame_held);
  }
}

TEST(DesktopCapturerAlgorithm, TimeoutsAndFramesWithoutImageGiveNothing) {
  FakeDisplay d;
  d.acquires = {AcquireStatus::WaitTimeout, AcquireStatus::Acquired};
  d.present_time = 0;
  auto capturer = fake_capturer(d);
  ASSERT_TRUE(capturer.ok());
  for (int i = 0; i < 2; ++i) {
    auto frame = capturer->capture(60);
    ASSERT_TRUE(frame.ok()) << frame.error().describe();
    EXPECT_FALSE(frame->has_value());
    EXPECT_FALSE(d.frame_held);
  }
}

TEST(DesktopCapturerAlgorithm, AccessLossRecreatesDuplicationAndStagingFollowsSize) {
  FakeDisplay d;
  d.acquires = {AcquireStatus::Acquired, AcquireStatus::Acquired, AcquireStatus::AccessLost,
                AcquireStatus::Acquired};
  auto capturer = fake_capturer(d);
  ASSERT_TRUE(capturer.ok());
  ASSERT_TRUE(capturer->capture(60)->has_value());
  ASSERT_TRUE(capturer->capture(60)->has_value());
  auto lost = capturer->capture(60);
  ASSERT_TRUE(lost.ok());
  EXPECT_FALSE(lost->has_value());
  EXPECT_EQ(d.duplications, 2);
  d.width = 2;
  auto after = capturer->capture(60);
  ASSERT_TRUE(after.ok());
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ((*after)->width, 2u);
  EXPECT_EQ((*after)->bgra.size(), 2u * 2u * 4u);
  // Same size reuses the staging image; the access loss dropped it.
  const std::vector<std::pair<uint32_t, uint32_t>> sizes = {{3, 2}, {2, 2}};
  EXPECT_EQ(d.staging_sizes, sizes);
}

struct FailureCase {
  FailAt fail;
  bool with_resource;
  const char* message;
};

TEST(DesktopCapturerAlgorithm, FailuresCarryTheirStepAndReleaseTheFrame) {
  const FailureCase cases[] = {
      {FailAt::Adapter, true, "GetAdapter"},
      {FailAt::EnumOutputs, true, "EnumOutputs(0)"},
      {FailAt::Duplicate, true, "DuplicateOutput başarısız"},
      {FailAt::Acquire, true, "AcquireNextFrame"},
      {FailAt::None, false, "desktop resource null"},
      {FailAt::Staging, true, "CreateTexture2D (staging)"},
      {FailAt::Map, true, "Map staging"},
      {FailAt::Recreate, true, "DuplicateOutput (recreate)"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.message);
    FakeDisplay d;
    d.fail = c.fail;
    d.with_resource = c.with_resource;
    d.acquires = {c.fail == FailAt::Recreate ? AcquireStatus::AccessLost : AcquireStatus::Acquired,
                  AcquireStatus::Acquired};
    const bool fails_at_create =
        c.fail == FailAt::Adapter || c.fail == FailAt::EnumOutputs || c.fail == FailAt::Duplicate;
    auto capturer = fake_capturer(d);
    if (fails_at_create) {
      ASSERT_FALSE(capturer.ok());
      EXPECT_EQ(capturer.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(capturer.ok());
    auto frame = capturer->capture(60);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().message(), c.message);
    EXPECT_FALSE(d.frame_held);
  }
}

// ---------------------------------------------------------------------------
// The capturer on a real X display.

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
  void sync() { free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_ = 0;
};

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

  void SetUp() override {
    test::XvfbTest::SetUp();
    ASSERT_TRUE(painter_.emplace().ok());
    auto capturer = DesktopCapturer::create();
    ASSERT_TRUE(capturer.ok()) << capturer.error().describe();
    capturer_.emplace(std::move(capturer).value());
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

  void expect_nothing(uint32_t timeout_ms) {
    auto frame = capturer_->capture(timeout_ms);
    ASSERT_TRUE(frame.ok()) << frame.error().describe();
    EXPECT_FALSE(frame->has_value());
  }

  std::optional<Painter> painter_;
  std::optional<DesktopCapturer> capturer_;
};

TEST_F(DesktopCapturerX11, CapturesADrawnPictureExactlyWithOpaqueAlpha) {
  const uint16_t w = 200, h = 100;
  const std::vector<uint8_t> drawn = pattern(w, h);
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
  ASSERT_TRUE(display().run({"xrandr", "--newmode", "vesk320", "0", "320", "0", "0", "0", "240", "0", "0", "0"}).ok());
  ASSERT_TRUE(display().run({"xrandr", "--addmode", "screen", "vesk320"}).ok());
  ASSERT_TRUE(display().run({"xrandr", "--output", "screen", "--mode", "vesk320"}).ok());

  expect_nothing(500);
  auto frame = capturer_->capture(500);
  ASSERT_TRUE(frame.ok()) << frame.error().describe();
  ASSERT_TRUE(frame->has_value());
  EXPECT_EQ((*frame)->width, 320u);
  EXPECT_EQ((*frame)->height, 240u);
  EXPECT_EQ((*frame)->bgra.size(), size_t{320} * 240 * 4);
  EXPECT_TRUE(all_opaque(**frame));

  // The new duplication tracks changes as before.
  expect_nothing(60);
  painter_->put(0, 0, 8, 8, pattern(8, 8));
  auto changed = capturer_->capture(1000);
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(changed->has_value());
  EXPECT_EQ((*changed)->width, 320u);
}

TEST_F(DesktopCapturerX11, PointerReaderReportsThePointer) {
  auto reader = create_pointer_reader();
  ASSERT_TRUE(reader.ok()) << reader.error().describe();
  painter_->warp(17, 401);
  auto position = (*reader)->position();
  ASSERT_TRUE(position.ok()) << position.error().describe();
  EXPECT_EQ(*position, (PointerPosition{17, 401}));
}

TEST(DesktopCapturerNoDisplay, CreationFailsAsDeviceCreation) {
  for (const char* display : {"", ":4242"}) {
    SCOPED_TRACE(display);
    test::ScopedEnv env("DISPLAY", display);
    auto capturer = DesktopCapturer::create();
    ASSERT_FALSE(capturer.ok());
    EXPECT_EQ(capturer.error().message(), "D3D11CreateDevice başarısız");
    EXPECT_FALSE(create_pointer_reader().ok());
  }
}

}  // namespace
}  // namespace vesk
