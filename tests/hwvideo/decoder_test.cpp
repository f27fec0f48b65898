/*
 * Builds H.264 streams on the spot and checks what the decoder and the picture bound make of them.
 * Synthetic BGRA pictures go through the project's encoder, the packets are joined into one access
 * unit, and the decoded RGBA is compared with the source by PSNR. Streams that encoder does not
 * produce come from libx264 directly or are written out as bytes. The bound tests work on the SPS
 * without a decoder; the refusal tests send streams through decode() and also watch the process's
 * peak memory. That peak is process-wide, so it is reset right before each measurement.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hwvideo/src/decode/h264_decoder.h"
#include "hwvideo/src/decode/picture_bound.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "hwvideo/src/encode/libav_handles.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace vesk {
namespace {

// A desktop-like picture: gradients, flat panels and sharp edges.
std::vector<std::uint8_t> test_picture(std::uint32_t w, std::uint32_t h) {
  // Four bytes per pixel. The size_t operand comes first so that the product is not formed in 32
  // bits.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      // The product of sine and cosine stays within ±1, so the value stays within 28 to 228 and
      // fits a byte.
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05) * std::cos(y * 0.05));
      // Both comparisons are strict: at 640 × 360 the flat panel covers x 161 to 319 and y 91 to
      // 179.
      if (x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2) {
        p[0] = 240, p[1] = 240, p[2] = 240;
      }
      // The fourth byte is 0 in the source, while decoded pictures must carry 255 there, so that
      // check cannot pass on a copied input value.
      p[3] = 0;
    }
  }
  return px;
}

// Over the w × h BGRA original, read from a decoded picture `rgba_width` wide.
double psnr_rgb(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h,
                const std::vector<std::uint8_t>& rgba, std::uint32_t rgba_width) {
  // Squared differences are averaged over w × h × 3 colour samples; the fourth byte is left out.
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* src = &bgra[(y * w + x) * 4];
      // Rows of the decoded picture are stepped by its own width. A 161 pixel wide original comes
      // back 162 wide, so row y starts at y * 162 there and at y * 161 in the source; the extra
      // column is never compared.
      const std::uint8_t* out = &rgba[(y * rgba_width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        // The source is BGRA and the output RGBA, so c = 0 pairs src[2] with out[0], both red.
        const double d = double(src[2 - c]) - double(out[c]);
        sum += d * d;
        ++n;
      }
    }
  }
  const double mse = sum / static_cast<double>(n);
  // A limit of 35 dB allows a mean squared error of about 20.6, and 30 dB about 65. Identical
  // pictures divide by zero, which gives infinity in floating point and passes any lower limit.
  return 10 * std::log10(255.0 * 255.0 / mse);
}

// Keeps the packets in their order, because decode() is handed the whole access unit as one byte
// string.
std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(H264DecoderLibav, EncodedPictureDecodesCloseToTheOriginal) {
  const std::uint32_t w = 640, h = 360;
  auto encoder = create_h264_encoder(w, h, 15, 6'000'000);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  auto decoder = create_h264_decoder(w, h);
  ASSERT_TRUE(decoder.ok()) << decoder.error().describe();
  const auto picture = test_picture(w, h);
  // One encoder and one decoder serve all three rounds, so the later pictures are coded and
  // decoded with state left by the earlier ones.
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
    // Starts at the first alpha byte and steps a whole pixel, so that every pixel is found opaque.
    for (std::size_t p = 3; p < f.rgba.size(); p += 4) ASSERT_EQ(f.rgba[p], 255);
  }
}

TEST(H264DecoderLibav, SizeChangeMidStreamGivesPicturesOfTheNewSize) {
  // Opened for 320 × 240 and kept through all the streams below, so the sizes of the later
  // pictures have to come from the stream and not from these arguments.
  auto decoder = create_h264_decoder(320, 240);
  ASSERT_TRUE(decoder.ok());
  struct Step {
    std::uint32_t w, h;
  };
  // The second stream also starts on a keyframe with its own SPS; the odd
  // one is coded a pixel larger.
  for (const Step& s : {Step{320, 240}, Step{480, 272}, Step{161, 91}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    // A new encoder for each size makes the stream begin again, while the decoder above carries
    // on.
    auto encoder = create_h264_encoder(s.w, s.h, 15, 2'000'000);
    ASSERT_TRUE(encoder.ok());
    const auto picture = test_picture(s.w, s.h);
    auto packets = (*encoder)->encode(picture);
    ASSERT_TRUE(packets.ok());
    auto frames = (*decoder)->decode(joined(*packets));
    ASSERT_TRUE(frames.ok()) << frames.error().describe();
    ASSERT_EQ(frames->size(), 1u);
    // Rounds each side up to an even number: 161 × 91 becomes 162 × 92, while 480 × 272 stays as
    // it is.
    const std::uint32_t coded_w = (s.w + 1) & ~1u, coded_h = (s.h + 1) & ~1u;
    const DecodedFrame& f = (*frames)[0];
    EXPECT_EQ(f.width, coded_w);
    EXPECT_EQ(f.height, coded_h);
    ASSERT_EQ(f.rgba.size(), std::size_t{coded_w} * coded_h * 4);
    // Only the original's area is measured, so what the encoder puts in the padding column and row
    // does not count.
    EXPECT_GE(psnr_rgb(picture, s.w, s.h, f.rgba, f.width), 30.0);
  }
}

TEST(H264DecoderLibav, EmptySizeIsRefusedNamingTheLibrary) {
  // Just one side is zero in each pair, so each side has to be checked for itself.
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

  // The same decoder now gets a good stream: a refused input must leave nothing behind that spoils
  // the next one.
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
  // A failure to open or to encode comes back as an empty vector, so callers assert that the
  // result is not empty before they use it.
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
    // The colon is part of the match, so a key cannot match a longer name that begins with it.
    // stoul skips the blanks before the number and stops at the unit after it. A key that is not
    // found gives 0.
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

TEST(PictureBound, SizesFromTheStreamAndTheMonitor) {
  // Each picture is really encoded, so the announced size is read from a true SPS and then held
  // against the bound.
  struct Case {
    std::uint32_t picture_w, picture_h;  // what the encoder is given
    PictureSize coded;                   // what its SPS announces
    PictureBound bound;
    bool admitted;
  };
  // Coded sizes are whole 16 pixel macroblocks: 1080 rows need 68 of them, which makes 1088, and
  // 161 × 91 needs 11 × 6, which makes 176 × 96. A 1080 monitor therefore has to admit 1088 rows,
  // but 1072 is already 67 whole macroblocks, so there 1088 is too large.
  const Case cases[] = {
      {1920, 1080, {1920, 1088}, PictureBound::for_monitor(1920, 1080), true},  // padding is not "larger"
      {161, 91, {176, 96}, PictureBound::for_monitor(161, 91), true},
      {1920, 1088, {1920, 1088}, PictureBound::for_monitor(1920, 1072), false},
      {2560, 1440, {2560, 1440}, PictureBound::for_monitor(1920, 1080), false},
      {3840, 272, {3840, 272}, PictureBound::for_monitor(1920, 1080), false},  // fewer pixels, but wider
      // A host that announced no monitor: a modest one, not the largest.
      {1920, 1080, {1920, 1088}, PictureBound::unannounced(), true},
      {2560, 1440, {2560, 1440}, PictureBound::unannounced(), false},
      // A monitor announced later widens what the first one allowed.
      {2560, 1440, {2560, 1440}, PictureBound::for_monitor(1280, 720).covering(PictureBound::for_monitor(2560, 1440)),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.picture_w) + "x" + std::to_string(c.picture_h));
    const auto bytes = keyframe(c.picture_w, c.picture_h);
    ASSERT_FALSE(bytes.empty());
    const AnnouncedSize announced = announced_size(bytes);
    EXPECT_FALSE(announced.unreadable);
    // The optional is dereferenced only when this check fails, which is just when it holds a
    // value.
    EXPECT_FALSE(announced.unsupported) << *announced.unsupported;
    EXPECT_EQ(announced.largest, c.coded);
    // refusal() returns a value when it turns the stream down, so an empty result means admitted.
    EXPECT_EQ(!c.bound.refusal(bytes).has_value(), c.admitted);
  }
}

TEST(PictureBound, SidesAndAreaAreCappedWhateverIsAnnounced) {
  struct Case {
    PictureBound bound;
    PictureSize picture;
    bool admitted;
  };
  // An announcement far above the caps, to show that they hold whatever the host claims.
  const PictureBound huge = PictureBound::for_monitor(20000, 20000);
  // The area cap lies between two neighbouring cases: 7680 × 4320 is 33,177,600 pixels and passes,
  // and one macroblock row more, 7680 × 4336 or 33,300,480 pixels, does not. The picture 16 rows
  // high has a small area, so it is refused for its side. The covering() cases show that joining
  // two bounds does not lift the caps either.
  const Case cases[] = {
      {huge, {MAX_PICTURE_SIDE, MAX_PICTURE_SIDE}, false},  // each side allowed, the area not
      {huge, {7680, 4320}, true},
      {huge, {MAX_PICTURE_SIDE, 4048}, true},
      {huge, {MAX_PICTURE_SIDE + 16, 16}, false},
      {PictureBound::largest(), {7680, 4336}, false},
      {PictureBound::for_monitor(1280, 720).covering(huge), {7680, 4320}, true},
      {PictureBound::for_monitor(1280, 720).covering(huge), {MAX_PICTURE_SIDE, MAX_PICTURE_SIDE}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.picture.width) + "x" + std::to_string(c.picture.height));
    EXPECT_EQ(c.bound.admits(c.picture), c.admitted);
  }
  // Past the caps the announced size no longer matters: the bound is the same as the largest one.
  EXPECT_EQ(huge, PictureBound::largest());
  EXPECT_LE(PictureBound::largest().max_area(), MAX_PICTURE_AREA);
}

TEST(PictureBound, DeltaFramesAnnounceNothingAndCutSpsIsUnreadable) {
  auto encoder = create_h264_encoder(320, 240, 15, 2'000'000);
  ASSERT_TRUE(encoder.ok());
  const std::vector<std::uint8_t> grey(320 * 240 * 4, 0x80);
  // The order matters: the encoder's first picture is a keyframe with its SPS, and the second one
  // follows without any.
  auto first = (*encoder)->encode(grey);
  auto second = (*encoder)->encode(grey);
  ASSERT_TRUE(first.ok() && second.ok());
  // Without an SPS there is no size to report, so largest stays empty and is not a size of zero.
  EXPECT_FALSE(announced_size(joined(*second)).largest.has_value());

  const auto bytes = joined(*first);
  // Start code, then the SPS header byte and three bytes of it.
  const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 8);
  // Index 4 is the byte after a four byte start code, and its low five bits are the NAL unit type.
  // If the stream began with anything but an SPS, the checks below would prove nothing about a cut
  // one.
  ASSERT_EQ(cut[4] & 0x1F, 7);
  EXPECT_TRUE(announced_size(cut).unreadable);
  // A size that cannot be read is refused even under the largest bound, so it is not treated as a
  // stream that announces nothing.
  EXPECT_TRUE(PictureBound::largest().refusal(cut).has_value());
}

TEST(H264DecoderLibav, OversizedKeyframeIsRefusedBeforeDecoding) {
  // A hostile host's keyframe: an 8192 × 8192 picture would take 256 MB as
  // RGBA alone.
  auto huge = keyframe(8192, 8192);
  ASSERT_FALSE(huge.empty());
  // Both streams are made before the baseline is taken, so that the encoder's own memory does not
  // count towards the peak.
  const auto normal = keyframe(640, 360);
  auto decoder = create_h264_decoder(1920, 1080, PictureBound::for_monitor(1920, 1080));
  ASSERT_TRUE(decoder.ok());

  // Peak memory from here on, the fixture's making left out.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The temporary stream above closes at the end of its statement, so the peak has already been
  // reset to the current resident size when this baseline is read.
  const std::size_t before_kb = status_kb("VmRSS");
  // Repeated so that memory kept after each refusal would add up and show in the peak.
  for (int i = 0; i < 3; ++i) {
    auto refused = (*decoder)->decode(huge);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), PICTURE_REFUSED);
    EXPECT_NE(refused.error().describe().find("8192×8192"), std::string::npos) << refused.error().describe();
  }
  const std::size_t peak_kb = status_kb("VmHWM");
  // The margin is 16 MB, far below the 256 MB of one such picture. The subtraction in the message
  // runs only on failure, when the peak is above the baseline, so it cannot wrap.
  EXPECT_LT(peak_kb, before_kb + 16 * 1024) << "peak grew by " << (peak_kb - before_kb) << " kB";

  // The decoder goes on with a stream of the allowed size.
  auto frames = (*decoder)->decode(normal);
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].width, 640u);
}

// One keyframe straight from libx264, in a format our own encoder never
// makes: what a foreign host could send.
std::vector<std::uint8_t> foreign_keyframe(int w, int h, AVPixelFormat format, int refs) {
  // Any step that fails, a missing libx264 included, gives an empty result for the caller to
  // assert on.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return {};
  libav::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = format;
  ctx->time_base = AVRational{1, 15};
  ctx->refs = refs;
  // These are private options of libx264, hence priv_data, and they have to be set before
  // avcodec_open2 to take effect.
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return {};
  libav::FramePtr frame(av_frame_alloc());
  frame->width = w;
  frame->height = h;
  frame->format = format;
  // Allocates the planes from the width, height and format set above, so those have to come first.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return {};
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes have full height in 4:4:4 and half in the 4:2:0 formats: 2160 or 1080 rows for
    // a 4K picture. The line size is in bytes and includes padding, so whole rows are filled.
    const int rows = plane == 0 || format == AV_PIX_FMT_YUV444P ? h : h / 2;
    std::memset(frame->data[plane], plane == 0 ? 0x30 : 0x01, static_cast<std::size_t>(frame->linesize[plane]) * rows);
  }
  std::vector<std::uint8_t> out;
  libav::PacketPtr packet(av_packet_alloc());
  // The null frame ends the stream, so the encoder hands out what it still holds and the loop
  // below comes to an end.
  if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_send_frame(ctx.get(), nullptr) < 0) return {};
  while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
    if (out.empty()) out.assign(packet->data, packet->data + packet->size);
    av_packet_unref(packet.get());
  }
  return out;
}

// The first SPS NAL unit of an access unit, without its start code.
std::vector<std::uint8_t> first_sps(const std::vector<std::uint8_t>& au) {
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    // A four byte start code is matched by its last three bytes: with 00 00 00 01 at the front, i
    // is 1 and the NAL unit starts at index 4.
    if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1 || (au[i + 3] & 0x1F) != 7) continue;
    std::size_t end = i + 3;
    // Stops at the next start code of either length; three zero bytes are the beginning of a
    // longer one. H.264 keeps both patterns out of a NAL unit's contents by inserting bytes, so
    // neither can cut the SPS short.
    while (end + 2 < au.size() && !(au[end] == 0 && au[end + 1] == 0 && (au[end + 2] == 1 || au[end + 2] == 0)))
      ++end;
    return {au.begin() + static_cast<std::ptrdiff_t>(i + 3), au.begin() + static_cast<std::ptrdiff_t>(end)};
  }
  return {};
}

TEST(H264DecoderLibav, FormatsThatCostMoreAreRefusedBeforeDecoding) {
  // A 4K picture in any of these would take tens of MB in the decoder and
  // its conversion; each is refused on its SPS alone.
  struct Case {
    const char* name;
    AVPixelFormat format;
    int refs;
    std::uint32_t chroma_format_idc, bit_depth, max_refs;
  };
  // Each case differs in one property from the plain stream at the end of the test, so a refusal
  // can be put down to that property.
  const Case cases[] = {
      {"4:4:4", AV_PIX_FMT_YUV444P, 1, 3, 8, 1},
      {"10 bit", AV_PIX_FMT_YUV420P10LE, 1, 1, 10, 1},
      {"16 references", AV_PIX_FMT_YUV420P, 16, 1, 8, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = foreign_keyframe(3840, 2160, c.format, c.refs);
    ASSERT_FALSE(bytes.empty());
    // The SPS is read directly first, to prove that libx264 really produced the format the case is
    // about.
    const auto sps = read_sps(first_sps(bytes));
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->coded, (PictureSize{3840, 2160}));
    EXPECT_EQ(sps->chroma_format_idc, c.chroma_format_idc);
    EXPECT_EQ(sps->bit_depth_luma, c.bit_depth);
    EXPECT_EQ(sps->bit_depth_chroma, c.bit_depth);
    EXPECT_EQ(sps->max_num_ref_frames, c.max_refs);
    EXPECT_TRUE(unsupported_format(*sps).has_value());

    // The largest bound admits 3840 × 2160, so the size cannot be the reason for the refusal.
    auto decoder = create_h264_decoder(1920, 1080, PictureBound::largest());
    ASSERT_TRUE(decoder.ok());
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before_kb = status_kb("VmRSS");
    for (int i = 0; i < 3; ++i) {
      auto refused = (*decoder)->decode(bytes);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), PICTURE_REFUSED);
    }
    const std::size_t peak_kb = status_kb("VmHWM");
    EXPECT_LT(peak_kb, before_kb + 16 * 1024) << "peak grew by " << (peak_kb - before_kb) << " kB";
  }
  // The same picture at 4:2:0, 8 bits and one reference goes through.
  const auto plain = foreign_keyframe(3840, 2160, AV_PIX_FMT_YUV420P, 1);
  auto decoder = create_h264_decoder(1920, 1080, PictureBound::largest());
  ASSERT_TRUE(decoder.ok());
  // The counterpart to the refusals: same size, same source and same bound, so only the format
  // made the difference.
  auto frames = (*decoder)->decode(plain);
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  ASSERT_EQ(frames->size(), 1u);
}

TEST(PictureBound, ValuesOutsideTheStandardsRangeMakeAnSpsUnreadable) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes nal;
    bool readable;
  };
  const Case cases[] = {
      // High profile, scaling lists present, then an Exp-Golomb value of
      // 2^32 - 2 as a scaling delta (|delta| ≤ 128 is allowed).
      {"scaling delta 2^31", {0x67, 0x64, 0x00, 0x1f, 0xad, 0x80, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfe}, false},
      // Baseline 16×16: id 0, frame_num 4 bits, poc type 0, 1 ref, 1×1 MBs.
      {"baseline 16x16", {0x67, 0x42, 0x00, 0x0a, 0xf4, 0xf2}, true},
      // The same with seq_parameter_set_id 32 (at most 31).
      {"sps id 32", {0x67, 0x42, 0x00, 0x0a, 0x04, 0x3d, 0x3c, 0x80}, false},
      // Cut after the level.
      {"cut", {0x67, 0x42, 0x00, 0x0a}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sps = read_sps(c.nal);
    // read_sps() takes the bare NAL unit, whereas refusal() below wants an access unit, hence the
    // start code put in front of the same bytes.
    EXPECT_EQ(sps.has_value(), c.readable);
    Bytes au{0, 0, 0, 1};
    au.insert(au.end(), c.nal.begin(), c.nal.end());
    // Both paths have to agree: an SPS that read_sps() rejects must also be turned down by the
    // widest bound.
    EXPECT_EQ(!PictureBound::largest().refusal(au).has_value(), c.readable);
  }
  EXPECT_EQ(read_sps(Bytes{0x67, 0x42, 0x00, 0x0a, 0xf4, 0xf2})->coded, (PictureSize{16, 16}));
}

}  // namespace
}  // namespace vesk
