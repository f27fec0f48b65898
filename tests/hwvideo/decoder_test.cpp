#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hwvideo/src/decode/h264_decoder.h"
#include "hwvideo/src/encode/h264_encoder.h"

namespace vesk {
namespace {

// What a fake decoder transform offers and does, and what it saw.
struct FakeDecoderState {
  std::vector<VideoOutputType> offered;
  OutputStreamInfo info{.provides_samples = true, .size = 0};
  std::string fail_at;
  InputStatus input_status = InputStatus::Accepted;
  // Each entry may replace the offered types before it is returned.
  struct Output {
    Result<OutputResult> result;
    std::optional<std::vector<VideoOutputType>> offer_after;
  };
  std::deque<Output> outputs;  // then NeedMoreInput

  std::vector<std::string> calls;
  std::vector<VideoOutputType> set_types;
  std::vector<std::size_t> supplied_sizes;
};

class FakeDecoderTransform final : public DecoderTransform {
 public:
  explicit FakeDecoderTransform(std::shared_ptr<FakeDecoderState> state) : s_(std::move(state)) {}

  Status set_input_type(const H264InputType& type) override {
    return step("set_input_type " + std::to_string(type.width) + "x" + std::to_string(type.height));
  }
  Result<VideoOutputType> get_output_available_type(std::uint32_t index) override {
    s_->calls.push_back("available " + std::to_string(index));
    if (index >= s_->offered.size()) return Error("no more types");
    return s_->offered[index];
  }
  Status set_output_type(const VideoOutputType& type) override {
    s_->set_types.push_back(type);
    return step("set_output_type");
  }
  Result<OutputStreamInfo> get_output_stream_info() override {
    VESK_TRY(step("get_output_stream_info"));
    return s_->info;
  }
  Status process_message(StreamMessage message) override {
    return step(message == StreamMessage::BeginStreaming ? "begin_streaming" : "start_of_stream");
  }
  Result<InputStatus> process_input(MediaSample) override {
    VESK_TRY(step("process_input"));
    return s_->input_status;
  }
  Result<OutputResult> process_output(std::optional<MediaSample> supplied) override {
    s_->supplied_sizes.push_back(supplied ? supplied->buffer.bytes.size() : 0);
    if (s_->outputs.empty())
      return OutputResult{.status = OutputStatus::NeedMoreInput, .sample = {}};
    auto next = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    if (next.offer_after) s_->offered = *next.offer_after;
    return std::move(next.result);
  }

 private:
  Status step(std::string name) {
    s_->calls.push_back(name);
    if (!s_->fail_at.empty() && name.starts_with(s_->fail_at))
      return Error("fake failure in " + name);
    return ok_status();
  }
  std::shared_ptr<FakeDecoderState> s_;
};

H264Decoder::TransformFactory fake_factory(const std::shared_ptr<FakeDecoderState>& state) {
  return [state]() -> Result<std::unique_ptr<DecoderTransform>> {
    return std::unique_ptr<DecoderTransform>(std::make_unique<FakeDecoderTransform>(state));
  };
}

VideoOutputType nv12_type(std::uint32_t w, std::uint32_t h, std::optional<std::int32_t> stride) {
  return VideoOutputType{
      .subtype = VideoSubtype::NV12, .frame_size = FrameSize{w, h}, .default_stride = stride};
}

// A grey NV12 picture (RGB 128) of `stride` × (h + h / 2) bytes.
FakeDecoderState::Output grey_picture(std::uint32_t stride, std::uint32_t h) {
  MediaSample sample;
  sample.buffer.bytes.assign(std::size_t{stride} * h, 126);
  sample.buffer.bytes.resize(std::size_t{stride} * (h + h / 2), 128);
  sample.buffer.current_length = sample.buffer.bytes.size();
  return {OutputResult{.status = OutputStatus::Ok, .sample = std::move(sample)}, std::nullopt};
}

FakeDecoderState::Output status_only(OutputStatus status,
                                     std::optional<std::vector<VideoOutputType>> offer_after = {}) {
  return {OutputResult{.status = status, .sample = {}}, std::move(offer_after)};
}

const std::vector<std::uint8_t> AU = {0, 0, 0, 1, 0x65};

TEST(H264DecoderCreate, TakesTheFirstNv12TypeInOrder) {
  auto state = std::make_shared<FakeDecoderState>();
  state->offered = {
      VideoOutputType{
          .subtype = VideoSubtype::I420, .frame_size = FrameSize{8, 8}, .default_stride = {}},
      VideoOutputType{}, nv12_type(640, 360, 704), nv12_type(640, 360, 640)};
  auto decoder = H264Decoder::create(fake_factory(state), 640, 360);
  ASSERT_TRUE(decoder.ok()) << decoder.error().describe();
  EXPECT_EQ(state->calls,
            (std::vector<std::string>{"set_input_type 640x360", "available 0", "available 1",
                                      "available 2", "set_output_type", "get_output_stream_info",
                                      "begin_streaming", "start_of_stream"}));
  ASSERT_EQ(state->set_types.size(), 1u);
  EXPECT_EQ(state->set_types[0].default_stride, 704);
  EXPECT_EQ(decoder->stride(), 704u);
}

TEST(H264DecoderCreate, StrideIsTheLargerOfTheDefaultStrideMagnitudeAndWidth) {
  struct Case {
    std::optional<std::int32_t> default_stride;
    std::uint32_t stride;
  };
  for (const Case& c :
       {Case{-1920, 1920}, Case{2048, 2048}, Case{1000, 1920}, Case{std::nullopt, 1920}}) {
    SCOPED_TRACE(c.default_stride ? std::to_string(*c.default_stride) : "missing");
    auto state = std::make_shared<FakeDecoderState>();
    state->offered = {nv12_type(1920, 1080, c.default_stride)};
    auto decoder = H264Decoder::create(fake_factory(state), 1920, 1080);
    ASSERT_TRUE(decoder.ok());
    EXPECT_EQ(decoder->stride(), c.stride);
  }
}

TEST(H264DecoderCreate, FailuresNameTheirStep) {
  struct Case {
    std::string fail_at;
    std::string message;
  };
  for (const Case& c : {Case{"set_input_type", "SetInputType(H264)"},
                        Case{"begin_streaming", "fake failure in begin_streaming"}}) {
    SCOPED_TRACE(c.fail_at);
    auto state = std::make_shared<FakeDecoderState>();
    state->offered = {nv12_type(64, 64, 64)};
    state->fail_at = c.fail_at;
    auto decoder = H264Decoder::create(fake_factory(state), 64, 64);
    ASSERT_FALSE(decoder.ok());
    EXPECT_EQ(decoder.error().message(), c.message);
  }
  auto none = H264Decoder::create(
      []() -> Result<std::unique_ptr<DecoderTransform>> { return Error("no decoder"); }, 64, 64);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "H.264 Decoder MFT oluşturulamadı");

  // Output type trouble at creation is left for the first drain.
  for (std::string fail_at : {"", "set_output_type"}) {
    auto state = std::make_shared<FakeDecoderState>();
    state->fail_at = fail_at;
    if (!fail_at.empty()) state->offered = {nv12_type(64, 64, 64)};
    EXPECT_TRUE(H264Decoder::create(fake_factory(state), 64, 64).ok()) << fail_at;
  }
}

TEST(H264DecoderDecode, MissingTypeIsSetInsideTheDrainAndThePictureComesOutInTheSameCall) {
  for (OutputStatus first : {OutputStatus::TypeNotSet, OutputStatus::StreamChange}) {
    SCOPED_TRACE(first == OutputStatus::TypeNotSet ? "type not set" : "stream change");
    auto state = std::make_shared<FakeDecoderState>();
    auto decoder = H264Decoder::create(fake_factory(state), 4, 2);
    ASSERT_TRUE(decoder.ok());
    state->outputs.push_back(status_only(first, std::vector{nv12_type(4, 2, 8)}));
    state->outputs.push_back(grey_picture(8, 2));
    auto frames = decoder->decode(AU);
    ASSERT_TRUE(frames.ok()) << frames.error().describe();
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].width, 4u);
    EXPECT_EQ((*frames)[0].height, 2u);
    std::vector<std::uint8_t> grey;
    for (int i = 0; i < 8; ++i) grey.insert(grey.end(), {128, 128, 128, 255});
    EXPECT_EQ((*frames)[0].rgba, grey);
  }
}

TEST(H264DecoderDecode, StreamChangeMidSessionChangesSizeAndStrideOfLaterPictures) {
  auto state = std::make_shared<FakeDecoderState>();
  state->offered = {nv12_type(4, 2, 4)};
  auto decoder = H264Decoder::create(fake_factory(state), 4, 2);
  ASSERT_TRUE(decoder.ok());
  state->outputs.push_back(grey_picture(4, 2));
  state->outputs.push_back(
      status_only(OutputStatus::StreamChange, std::vector{nv12_type(6, 4, -16)}));
  state->outputs.push_back(grey_picture(16, 4));
  auto frames = decoder->decode(AU);
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].rgba.size(), 4u * 2 * 4);
  EXPECT_EQ((*frames)[1].width, 6u);
  EXPECT_EQ((*frames)[1].height, 4u);
  EXPECT_EQ((*frames)[1].rgba.size(), 6u * 4 * 4);
  EXPECT_EQ(decoder->stride(), 16u);
}

TEST(H264DecoderDecode, FailuresNameTheirStepAndNotAcceptingIsNoError) {
  struct Case {
    std::string name;
    std::string fail_at;
    std::optional<FakeDecoderState::Output> output;
    std::string message;  // empty: success
  };
  std::vector<Case> cases;
  cases.push_back({"input fails", "process_input", std::nullopt, "ProcessInput"});
  cases.push_back(
      {"output fails", "", FakeDecoderState::Output{Error("boom"), std::nullopt}, "ProcessOutput"});
  cases.push_back(
      {"type lost after set", "", status_only(OutputStatus::TypeNotSet), "ProcessOutput"});
  cases.push_back({"change without NV12", "",
                   status_only(OutputStatus::StreamChange, std::vector<VideoOutputType>{}),
                   "NV12 output tipi bulunamadı"});
  cases.push_back({"change refused", "set_output_type",
                   status_only(OutputStatus::StreamChange, std::vector{nv12_type(8, 8, 8)}),
                   "SetOutputType(NV12)"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<FakeDecoderState>();
    state->offered = {nv12_type(4, 2, 4)};
    auto decoder = H264Decoder::create(fake_factory(state), 4, 2);
    ASSERT_TRUE(decoder.ok());
    state->fail_at = c.fail_at;
    if (c.output) state->outputs.push_back(std::move(*c.output));
    auto frames = decoder->decode(AU);
    ASSERT_FALSE(frames.ok());
    EXPECT_EQ(frames.error().message(), c.message);
  }

  auto state = std::make_shared<FakeDecoderState>();
  state->offered = {nv12_type(4, 2, 4)};
  auto decoder = H264Decoder::create(fake_factory(state), 4, 2);
  ASSERT_TRUE(decoder.ok());
  state->input_status = InputStatus::NotAccepting;
  state->outputs.push_back(grey_picture(4, 2));
  auto frames = decoder->decode(AU);
  ASSERT_TRUE(frames.ok());
  EXPECT_EQ(frames->size(), 1u);
}

TEST(H264DecoderDecode, ShortPictureIsDroppedAndSuppliedBuffersFollowTheType) {
  auto state = std::make_shared<FakeDecoderState>();
  state->offered = {nv12_type(4, 2, 8)};
  state->info = OutputStreamInfo{.provides_samples = false, .size = 0};
  auto decoder = H264Decoder::create(fake_factory(state), 4, 2);
  ASSERT_TRUE(decoder.ok());
  auto short_picture = grey_picture(8, 2);
  short_picture.result->sample->buffer.current_length = 8 * 2 + 3;  // last V byte missing
  state->outputs.push_back(std::move(short_picture));
  state->outputs.push_back(grey_picture(8, 2));
  auto frames = decoder->decode(AU);
  ASSERT_TRUE(frames.ok());
  EXPECT_EQ(frames->size(), 1u);
  // height × stride × 3 / 2 = 24 bytes per supplied buffer.
  EXPECT_EQ(state->supplied_sizes, std::vector<std::size_t>(3, 24));
}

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

double psnr_rgb(const std::vector<std::uint8_t>& bgra, const std::vector<std::uint8_t>& rgba) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(bgra[i + 2 - c]) - double(rgba[i + c]);
      sum += d * d;
      ++n;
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
  auto encoder = H264Encoder::create(w, h, 15, 6'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  auto decoder = H264Decoder::create(w, h);
  ASSERT_TRUE(decoder.ok()) << decoder.error().describe();
  const auto picture = test_picture(w, h);
  for (int i = 0; i < 3; ++i) {
    auto packets = encoder->encode(picture);
    ASSERT_TRUE(packets.ok());
    auto frames = decoder->decode(joined(*packets));
    ASSERT_TRUE(frames.ok()) << frames.error().describe();
    // One access unit in, its picture out.
    ASSERT_EQ(frames->size(), 1u);
    const DecodedFrame& f = (*frames)[0];
    ASSERT_EQ(f.width, w);
    ASSERT_EQ(f.height, h);
    ASSERT_EQ(f.rgba.size(), std::size_t{w} * h * 4);
    EXPECT_GE(psnr_rgb(picture, f.rgba), 35.0) << "picture " << i;
    for (std::size_t p = 3; p < f.rgba.size(); p += 4) ASSERT_EQ(f.rgba[p], 255);
  }
}

TEST(H264DecoderLibav, SizeChangeMidStreamRenegotiates) {
  auto decoder = H264Decoder::create(320, 240);
  ASSERT_TRUE(decoder.ok());
  struct Step {
    std::uint32_t w, h;
  };
  // The second stream also starts on a keyframe with its own SPS; the odd
  // one is coded a pixel larger.
  for (const Step& s : {Step{320, 240}, Step{480, 272}, Step{161, 91}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    auto encoder = H264Encoder::create(s.w, s.h, 15, 2'000'000);
    ASSERT_TRUE(encoder.ok());
    const auto picture = test_picture(s.w, s.h);
    auto packets = encoder->encode(picture);
    ASSERT_TRUE(packets.ok());
    auto frames = decoder->decode(joined(*packets));
    ASSERT_TRUE(frames.ok()) << frames.error().describe();
    ASSERT_EQ(frames->size(), 1u);
    const std::uint32_t coded_w = (s.w + 1) & ~1u, coded_h = (s.h + 1) & ~1u;
    EXPECT_EQ((*frames)[0].width, coded_w);
    EXPECT_EQ((*frames)[0].height, coded_h);
    EXPECT_EQ(decoder->width(), coded_w);
    EXPECT_GE(decoder->stride(), coded_w);
  }
}

TEST(H264DecoderLibav, GarbageInputFailsAloneAndTheDecoderGoesOn) {
  auto decoder = H264Decoder::create(320, 240);
  ASSERT_TRUE(decoder.ok());
  std::vector<std::uint8_t> garbage = {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x68, 0xEE};
  auto bad = decoder->decode(garbage);
  if (!bad.ok())
    EXPECT_EQ(bad.error().message(), "ProcessInput");
  else
    EXPECT_TRUE(bad->empty());

  auto encoder = H264Encoder::create(320, 240, 15, 2'000'000);
  ASSERT_TRUE(encoder.ok());
  auto packets = encoder->encode(test_picture(320, 240));
  ASSERT_TRUE(packets.ok());
  auto frames = decoder->decode(joined(*packets));
  ASSERT_TRUE(frames.ok()) << frames.error().describe();
  EXPECT_EQ(frames->size(), 1u);
}

}  // namespace
}  // namespace vesk
