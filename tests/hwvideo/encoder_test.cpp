/*
 * Checks the H.264 encoder from outside, by the errors it reports and the bytes it returns.
 * Generated BGRA pictures go into encode(), and the packets are scanned for NAL unit types to tell
 * keyframes from the rest, or added up to measure the rate. Type 5 is an IDR slice, 7 an SPS and 8
 * a PPS. Order matters within a test, since the first picture of a new encoder is a keyframe and
 * later results depend on what went in before.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hwvideo/src/encode/h264_encoder.h"

namespace vesk {
namespace {

// A different shift gives a different picture, so successive frames are not identical. The sums
// wrap at 256: x = 250 with shift 10 gives 4.
std::vector<std::uint8_t> gradient_bgra(std::uint32_t w, std::uint32_t h, std::uint32_t shift) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x + shift);
      p[1] = static_cast<std::uint8_t>(y * 2);
      p[2] = static_cast<std::uint8_t>((x ^ y) + shift * 3);
      p[3] = 0;
    }
  }
  return px;
}

// NAL unit types of an Annex B byte stream.
std::set<int> nal_types(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::set<int> types;
  for (const auto& p : packets) {
    // Each packet is scanned by itself. The bound is written as i + 3 < size so that a packet
    // shorter than four bytes is skipped without an unsigned wrap.
    for (std::size_t i = 0; i + 3 < p.size(); ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) types.insert(p[i + 3] & 0x1F);
    }
  }
  return types;
}

TEST(H264EncoderX264, RefusedSettingsNameTheLibraryOverTheirCause) {
  struct Case {
    std::uint32_t width, height, fps, bitrate;
    std::string cause;
  };
  // One setting is wrong in each case, so the root cause can name only that one, under the same
  // outer message.
  for (const Case& c :
       {Case{64, 64, 0, 1'000'000, "fps 0"}, Case{0, 64, 15, 1'000'000, "size 0x64"},
        Case{64, 64, 15, 0, "bit rate 0"}}) {
    SCOPED_TRACE(c.cause);
    auto encoder = create_h264_encoder(c.width, c.height, c.fps, c.bitrate);
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().message(), "libx264 açılamadı");
    EXPECT_EQ(encoder.error().root_cause(), c.cause);
  }
  auto encoder = create_h264_encoder(64, 64, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  auto rate = (*encoder)->set_bitrate(0);
  ASSERT_FALSE(rate.ok());
  EXPECT_EQ(rate.error().message(), "set_bitrate");
}

TEST(H264EncoderX264, ShortPictureIsRefusedAndTheEncoderGoesOn) {
  auto encoder = create_h264_encoder(64, 64, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  // 32 × 32 × 4 is 4,096 bytes where the encoder needs 64 × 64 × 4, or 16,384.
  auto packets = (*encoder)->encode(gradient_bgra(32, 32, 0));
  ASSERT_FALSE(packets.ok());
  EXPECT_EQ(packets.error().message(), "BGRA girişi kodlayıcının boyutundan kısa");
  auto next = (*encoder)->encode(gradient_bgra(64, 64, 0));
  ASSERT_TRUE(next.ok()) << next.error().describe();
  // The good picture is still coded as a keyframe, so the refused one did not use up the start of
  // the stream.
  EXPECT_TRUE(nal_types(*next).contains(5));
}

TEST(H264EncoderX264, ForcedKeyframeCarriesSpsAndIdrInThatPicture) {
  auto encoder = create_h264_encoder(320, 240, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();

  auto first = (*encoder)->encode(gradient_bgra(320, 240, 0));
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_TRUE(nal_types(*first).contains(7));
  EXPECT_TRUE(nal_types(*first).contains(5));

  // Pictures after the first must come without IDR or SPS, or the forced keyframe below would
  // prove nothing.
  for (std::uint32_t i = 1; i < 4; ++i) {
    auto inter = (*encoder)->encode(gradient_bgra(320, 240, i));
    ASSERT_TRUE(inter.ok());
    ASSERT_FALSE(inter->empty()) << "one picture in, its packets out";
    EXPECT_FALSE(nal_types(*inter).contains(5)) << i;
    EXPECT_FALSE(nal_types(*inter).contains(7)) << i;
  }

  // The request returns no packets itself; it shows in the next picture encoded.
  ASSERT_TRUE((*encoder)->force_keyframe().ok());
  auto forced = (*encoder)->encode(gradient_bgra(320, 240, 4));
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(nal_types(*forced).contains(7));
  EXPECT_TRUE(nal_types(*forced).contains(8));
  EXPECT_TRUE(nal_types(*forced).contains(5));

  // The request holds for one picture only, so the next one is an ordinary one again.
  auto after = (*encoder)->encode(gradient_bgra(320, 240, 5));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(nal_types(*after).contains(5));
}

TEST(H264EncoderX264, BitrateChangeMovesTheOutputRate) {
  // Fresh noise every picture asks for far more than either rate allows, so
  // the rate control alone decides the size.
  const std::uint32_t w = 320, h = 240, fps = 15;
  auto encoder = create_h264_encoder(w, h, fps, 2'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  // A fixed seed gives the same noise on every run.
  std::mt19937 rng(7);
  // Encodes fps pictures, one second of video, and returns their total size. After a failed encode
  // it returns the bytes so far, since the failure is already recorded.
  auto one_second = [&]() {
    std::size_t bytes = 0;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t i = 0; i < fps; ++i) {
      for (auto& b : px) b = static_cast<std::uint8_t>(rng());
      auto packets = (*encoder)->encode(px);
      EXPECT_TRUE(packets.ok());
      if (!packets.ok()) return bytes;
      for (const auto& p : *packets) bytes += p.size();
    }
    return bytes;
  };
  // The first second holds the opening keyframe, so its size is thrown away and the next one is
  // measured.
  one_second();
  const std::size_t high = one_second();
  ASSERT_TRUE((*encoder)->set_bitrate(300'000).ok());
  one_second();  // the buffer drains within a second
  const std::size_t low = one_second();
  // Each second stays near its own rate: 250,000 and 37,500 bytes.
  EXPECT_GT(high, 2'000'000u / 8 / 2);
  // The limits are half the high rate, 125,000 bytes, and twice the low one, 75,000. They do not
  // overlap, so an encoder that ignored the change could not meet both.
  EXPECT_LT(low, 300'000u / 8 * 2);
}

TEST(H264EncoderX264, OddSizeIsCodedOnePixelLarger) {
  // Both sides are odd. Here the size only has to be accepted and give an IDR picture; the decoder
  // tests check the rounded size on 161 × 91.
  auto encoder = create_h264_encoder(33, 17, 15, 500'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  auto packets = (*encoder)->encode(gradient_bgra(33, 17, 0));
  ASSERT_TRUE(packets.ok()) << packets.error().describe();
  EXPECT_TRUE(nal_types(*packets).contains(5));
}

}  // namespace
}  // namespace vesk
