#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hwvideo/src/decode/h264_decoder.h"
#include "hwvideo/src/decode/picture_bound.h"
#include "hwvideo/src/encode/h264_encoder.h"

namespace vesk {
namespace {

// A desktop-like picture: gradients, flat panels and sharp edges.
std::vector<std::uint8_t> test_picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.05));
      if (x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2) {
        p[0] = 240, p[1] = 240, p[2] = 240;
      }
      p[3] = 0;
    }
  }
  return px;
}

// Over the w × h BGRA original, read from a decoded picture `rgba_width` wide.
double psnr_rgb(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                const std::vector<std::uint8_t>& rgba, std::uint32_t rgba_width) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* src = &bgra[(y * w + x) * 4];
      const std::uint8_t* out = &rgba[(y * rgba_width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const double d = double(src[2 - c]) - double(out[c]);
        sum += d * d;
        ++n;
      }
    }
  }
  const double mse = sum / static_cast<double>(n);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(H264DecoderLibav, EncodedPictureDecodesCloseToTheOriginal) {
  const std::uint32_t w = 640, h = 360;
  auto encoder = create_h264_encoder(w, h, 15, 6'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  auto decoder = create_h264_decoder(w, h);
  ASSERT_TRUE(decoder.ok()) << decoder.error().describe();
  const auto picture = test_picture(w, h);
  for (int i = 0; i < 3; ++i) {
    auto packets = (*encoder)->encode(picture);
    ASSERT_TRUE(packets.ok());
    auto frames = (*decoder)->decode(joined(*packets));
    ASSERT_TRUE(frames.ok()) << frames.error().describe();
    // One access unit in, its picture out.
    ASSERT_EQ(frames->size(), 1u);
    const DecodedFrame& f = (*frames)[0];
    ASSERT_EQ(f.width, w);
    ASSERT_EQ(f.height, h);
    ASSERT_EQ(f.rgba.size(), std::size_t{w} * h * 4);
    EXPECT_GE(psnr_rgb(picture, w, h, f.rgba, f.width), 35.0) << "picture " << i;
    for (std::size_t p = 3; p < f.rgba.size(); p += 4) ASSERT_EQ(f.rgba[p], 255);
  }
}

TEST(H264DecoderLibav, SizeChangeMidStreamGivesPicturesOfTheNewSize) {
  auto decoder = create_h264_decoder(320, 240);
  ASSERT_TRUE(decoder.ok());
  struct Step {
    std::uint32_t w, h;
  };
  // The second stream also starts on a keyframe with its own SPS; the odd
  // one is coded a pixel larger.
  for (const Step& s : {Step{320, 240}, Step{480, 272}, Step{161, 91}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    auto encoder = create_h264_encoder(s.w, s.h, 15, 2'000'000);
    ASSERT_TRUE(encoder.ok());
    const auto picture = test_picture(s.w, s.h);
    auto packets = (*encoder)->encode(picture);
    ASSERT_TRUE(packets.ok());
    auto frames = (*decoder)->decode(joined(*packets));
    ASSERT_TRUE(frames.ok()) << frames.error().describe();
    ASSERT_EQ(frames->size(), 1u);
    const std::uint32_t coded_w = (s.w + 1) & ~1u, coded_h = (s.h + 1) & ~1u;
    const DecodedFrame& f = (*frames)[0];
    EXPECT_EQ(f.width, coded_w);
    EXPECT_EQ(f.height, coded_h);
    ASSERT_EQ(f.rgba.size(), std::size_t{coded_w} * coded_h * 4);
    EXPECT_GE(psnr_rgb(picture, s.w, s.h, f.rgba, f.width), 30.0);
  }
}

TEST(H264DecoderLibav, EmptySizeIsRefusedNamingTheLibrary) {
  for (auto [w, h] : {std::pair{0u, 240u}, std::pair{320u, 0u}}) {
    auto decoder = create_h264_decoder(w, h);
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error().message(), "libavcodec H.264 çözücüsü açılamadı");
  }
}

TEST(H264DecoderLibav, GarbageInputFailsAloneAndTheDecoderGoesOn) {
  auto decoder = create_h264_decoder(320, 240);
  ASSERT_TRUE(decoder.ok());
  std::vector<std::uint8_t> garbage = {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x68, 0xEE};
  // An SPS that cannot be read never reaches libavcodec.
  auto bad = (*decoder)->decode(garbage);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), PICTURE_REFUSED) << bad.error().describe();

  auto encoder = create_h264_encoder(320, 240, 15, 2'000'000);
  ASSERT_TRUE(encoder.ok());
  auto packets = (*encoder)->encode(test_picture(320, 240));
  ASSERT_TRUE(packets.ok());
  auto frames = (*decoder)->decode(joined(*packets));
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  EXPECT_EQ(frames->size(), 1u);
}

// One keyframe of a flat grey picture, as the project's encoder makes it.
std::vector<std::uint8_t> keyframe(std::uint32_t w, std::uint32_t h) {
  auto encoder = create_h264_encoder(w, h, 15, 2'000'000);
  if (!encoder.ok()) return {};
  const std::vector<std::uint8_t> grey(std::size_t{w} * h * 4, 0x80);
  auto packets = (*encoder)->encode(grey);
  return packets.ok() ? joined(*packets) : std::vector<std::uint8_t>{};
}

// A status line of /proc/self/status in kB.
std::size_t status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

TEST(PictureBound, SizesFromTheStreamAndTheMonitor) {
  struct Case {
    std::uint32_t picture_w, picture_h;  // what the encoder is given
    PictureSize coded;                   // what its SPS announces
    std::uint32_t monitor_w, monitor_h;
    bool admitted;
  };
  const Case cases[] = {
      {1920, 1080, {1920, 1088}, 1920, 1080, true},   // macroblock padding is not "larger"
      {161, 91, {176, 96}, 161, 91, true},
      {1920, 1088, {1920, 1088}, 1920, 1072, false},
      {2560, 1440, {2560, 1440}, 1920, 1080, false},
      {640, 480, {640, 480}, 0, 0, true},             // no monitor: the absolute bound
      {3840, 272, {3840, 272}, 1920, 1080, false},    // fewer pixels, but wider
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.picture_w) + "x" + std::to_string(c.picture_h));
    const auto bytes = keyframe(c.picture_w, c.picture_h);
    ASSERT_FALSE(bytes.empty());
    const AnnouncedSize announced = announced_size(bytes);
    EXPECT_FALSE(announced.unreadable);
    EXPECT_EQ(announced.largest, c.coded);
    const PictureBound bound = PictureBound::for_monitor(c.monitor_w, c.monitor_h);
    EXPECT_EQ(!bound.refusal(bytes).has_value(), c.admitted);
  }
  EXPECT_EQ(PictureBound::for_monitor(20000, 100).max_width(), MAX_PICTURE_SIDE);
  EXPECT_EQ(PictureBound::largest().max_height(), MAX_PICTURE_SIDE);
}

TEST(PictureBound, DeltaFramesAnnounceNothingAndCutSpsIsUnreadable) {
  auto encoder = create_h264_encoder(320, 240, 15, 2'000'000);
  ASSERT_TRUE(encoder.ok());
  const std::vector<std::uint8_t> grey(320 * 240 * 4, 0x80);
  auto first = (*encoder)->encode(grey);
  auto second = (*encoder)->encode(grey);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(announced_size(joined(*second)).largest.has_value());

  const auto bytes = joined(*first);
  // Start code, then the SPS header byte and three bytes of it.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 8);
  ASSERT_EQ(cut[4] & 0x1F, 7);
  EXPECT_TRUE(announced_size(cut).unreadable);
  EXPECT_TRUE(PictureBound::largest().refusal(cut).has_value());
}

TEST(H264DecoderLibav, OversizedKeyframeIsRefusedBeforeDecoding) {
  // A hostile host's keyframe: an 8192 × 8192 picture would take 256 MB as
  // RGBA alone.
  auto huge = keyframe(8192, 8192);
  ASSERT_FALSE(huge.empty());
  const auto normal = keyframe(640, 360);
  auto decoder = create_h264_decoder(1920, 1080, PictureBound::for_monitor(1920, 1080));
  ASSERT_TRUE(decoder.ok());

  // Peak memory from here on, the fixture's making left out.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before_kb = status_kb("VmRSS");
  for (int i = 0; i < 3; ++i) {
    auto refused = (*decoder)->decode(huge);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), PICTURE_REFUSED);
    EXPECT_NE(refused.error().describe().find("8192×8192"), std::string::npos) << refused.error().describe();
  }
  const std::size_t peak_kb = status_kb("VmHWM");
  EXPECT_LT(peak_kb, before_kb + 16 * 1024) << "peak grew by " << (peak_kb - before_kb) << " kB";

  // The decoder goes on with a stream of the allowed size.
  auto frames = (*decoder)->decode(normal);
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].width, 640u);
}

}  // namespace
}  // namespace vesk
