#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hwvideo/src/decode/h264_decoder.h"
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
  auto bad = (*decoder)->decode(garbage);
  if (!bad.ok())
    EXPECT_EQ(bad.error().message().rfind("avcodec_", 0), 0u) << bad.error().describe();
  else
    EXPECT_TRUE(bad->empty());

  auto encoder = create_h264_encoder(320, 240, 15, 2'000'000);
  ASSERT_TRUE(encoder.ok());
  auto packets = (*encoder)->encode(test_picture(320, 240));
  ASSERT_TRUE(packets.ok());
  auto frames = (*decoder)->decode(joined(*packets));
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  EXPECT_EQ(frames->size(), 1u);
}

}  // namespace
}  // namespace vesk
