#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hwvideo/src/encode/bgra_to_nv12.h"
#include "hwvideo/src/encode/h264_encoder.h"

namespace vesk {
namespace {

// What a fake encoder transform does and what it saw; shared with the test
// after the encoder takes the transform.
struct FakeEncoderState {
  bool has_codec_api = true;
  std::string fail_at;  // name of the call that fails
  OutputStreamInfo info{.provides_samples = true, .size = 0};
  std::deque<Result<OutputResult>> outputs;  // then NeedMoreInput

  std::vector<std::string> calls;
  std::optional<H264OutputType> out_type;
  std::optional<Nv12InputType> in_type;
  std::vector<MediaSample> inputs;
  std::vector<std::size_t> supplied_sizes;
};

class FakeEncoderTransform final : public EncoderTransform, public EncoderCodecApi {
 public:
  explicit FakeEncoderTransform(std::shared_ptr<FakeEncoderState> state) : s_(std::move(state)) {}

  EncoderCodecApi* codec_api() override {
    s_->calls.push_back("codec_api");
    return s_->has_codec_api ? this : nullptr;
  }
  Status set_low_latency(bool on) override { return step(on ? "low_latency" : "latency_off"); }
  Status set_mean_bitrate(std::uint32_t bps) override {
    return step("bitrate " + std::to_string(bps));
  }
  Status force_keyframe() override { return step("keyframe"); }
  Status set_output_type(const H264OutputType& type) override {
    s_->out_type = type;
    return step("set_output_type");
  }
  Status set_input_type(const Nv12InputType& type) override {
    s_->in_type = type;
    return step("set_input_type");
  }
  Result<OutputStreamInfo> get_output_stream_info() override {
    VESK_TRY(step("get_output_stream_info"));
    return s_->info;
  }
  Status process_message(StreamMessage message) override {
    return step(message == StreamMessage::BeginStreaming ? "begin_streaming" : "start_of_stream");
  }
  Result<InputStatus> process_input(MediaSample sample) override {
    s_->inputs.push_back(std::move(sample));
    if (s_->fail_at == "not_accepting") return InputStatus::NotAccepting;
    VESK_TRY(step("process_input"));
    return InputStatus::Accepted;
  }
  Result<OutputResult> process_output(std::optional<MediaSample> supplied) override {
    s_->supplied_sizes.push_back(supplied ? supplied->buffer.bytes.size() : 0);
    if (s_->outputs.empty())
      return OutputResult{.status = OutputStatus::NeedMoreInput, .sample = {}};
    auto next = std::move(s_->outputs.front());
    s_->outputs.pop_front();
    return next;
  }

 private:
  Status step(std::string name) {
    s_->calls.push_back(name);
    if (name.starts_with(s_->fail_at) && !s_->fail_at.empty())
      return Error("fake failure in " + name);
    return ok_status();
  }
  std::shared_ptr<FakeEncoderState> s_;
};

H264Encoder::TransformFactory fake_factory(const std::shared_ptr<FakeEncoderState>& state) {
  return [state]() -> Result<std::unique_ptr<EncoderTransform>> {
    return std::unique_ptr<EncoderTransform>(std::make_unique<FakeEncoderTransform>(state));
  };
}

OutputResult sample_out(std::vector<std::uint8_t> bytes, std::size_t length) {
  MediaSample sample;
  sample.buffer.bytes = std::move(bytes);
  sample.buffer.current_length = length;
  return OutputResult{.status = OutputStatus::Ok, .sample = std::move(sample)};
}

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
    for (std::size_t i = 0; i + 3 < p.size(); ++i) {
      if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) types.insert(p[i + 3] & 0x1F);
    }
  }
  return types;
}

TEST(H264EncoderCreate, DrivesTheTransformInOrder) {
  auto state = std::make_shared<FakeEncoderState>();
  auto encoder = H264Encoder::create(fake_factory(state), 640, 360, 15, 6'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  EXPECT_EQ(state->calls, (std::vector<std::string>{"codec_api", "low_latency", "set_output_type",
                                                    "set_input_type", "get_output_stream_info",
                                                    "begin_streaming", "start_of_stream"}));
  ASSERT_TRUE(state->out_type && state->in_type);
  EXPECT_EQ(state->out_type->avg_bitrate, 6'000'000u);
  EXPECT_EQ(state->out_type->width, 640u);
  EXPECT_EQ(state->out_type->height, 360u);
  EXPECT_EQ(state->out_type->fps, 15u);
  EXPECT_EQ(state->in_type->width, 640u);
  EXPECT_EQ(state->in_type->fps, 15u);
  EXPECT_EQ(encoder->frame_index(), 0u);
}

TEST(H264EncoderCreate, EachFailingStepNamesItself) {
  struct Case {
    std::string fail_at;
    std::string message;
  };
  const Case cases[] = {
      {"set_output_type", "SetOutputType(H264)"},
      {"set_input_type", "SetInputType(NV12)"},
      {"get_output_stream_info", "GetOutputStreamInfo"},
      // The streaming messages pass the system error on alone.
      {"begin_streaming", "fake failure in begin_streaming"},
      {"start_of_stream", "fake failure in start_of_stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    auto state = std::make_shared<FakeEncoderState>();
    state->fail_at = c.fail_at;
    auto encoder = H264Encoder::create(fake_factory(state), 64, 64, 15, 1'000'000);
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().message(), c.message);
  }

  auto no_transform = H264Encoder::create(
      []() -> Result<std::unique_ptr<EncoderTransform>> { return Error("no encoder"); }, 64, 64, 15,
      1'000'000);
  ASSERT_FALSE(no_transform.ok());
  EXPECT_EQ(no_transform.error().message(), "H.264 Encoder MFT oluşturulamadı");
  EXPECT_EQ(no_transform.error().root_cause(), "no encoder");
}

TEST(H264EncoderCreate, RefusedLowLatencyDoesNotFailCreation) {
  auto state = std::make_shared<FakeEncoderState>();
  state->fail_at = "low_latency";
  EXPECT_TRUE(H264Encoder::create(fake_factory(state), 64, 64, 15, 1'000'000).ok());
}

TEST(H264EncoderEncode, SamplesCarryTimesInHundredNanosecondsAndTheNv12Picture) {
  auto state = std::make_shared<FakeEncoderState>();
  auto encoder = H264Encoder::create(fake_factory(state), 8, 4, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok());
  const auto bgra = gradient_bgra(8, 4, 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encoder->encode(bgra).ok());

  ASSERT_EQ(state->inputs.size(), 3u);
  const std::int64_t expected_times[] = {0, 666'666, 1'333'332};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(state->inputs[i].time, expected_times[i]);
    EXPECT_EQ(state->inputs[i].duration, 666'666);
  }
  const auto nv12 = bgra_to_nv12(bgra, 8, 4);
  EXPECT_EQ(state->inputs[0].buffer.bytes, nv12);
  EXPECT_EQ(state->inputs[0].buffer.current_length, nv12.size());
  EXPECT_EQ(encoder->frame_index(), 3u);
}

TEST(H264EncoderEncode, DrainKeepsNonEmptyPacketsUntilMoreInputIsNeeded) {
  auto state = std::make_shared<FakeEncoderState>();
  state->info = OutputStreamInfo{.provides_samples = false, .size = 10};
  auto encoder = H264Encoder::create(fake_factory(state), 4, 2, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok());
  state->outputs.push_back(sample_out({1, 2, 3, 4}, 3));  // only the current length counts
  state->outputs.push_back(OutputResult{.status = OutputStatus::Ok, .sample = {}});
  state->outputs.push_back(sample_out({9, 9}, 0));  // empty: left out
  state->outputs.push_back(sample_out({5}, 1));

  auto packets = encoder->encode(gradient_bgra(4, 2, 0));
  ASSERT_TRUE(packets.ok()) << packets.error().describe();
  EXPECT_EQ(*packets, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {5}}));
  // Caller-supplied buffers: the larger of the stream's size and width × height × 4.
  EXPECT_EQ(state->supplied_sizes, (std::vector<std::size_t>(5, 32)));

  auto none = encoder->encode(gradient_bgra(4, 2, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(H264EncoderEncode, FailuresNameTheirStepAndUseUpTheIndex) {
  struct Case {
    std::string name;
    std::string fail_at;
    std::optional<Result<OutputResult>> output;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"input refused", "process_input", std::nullopt, "ProcessInput"});
  cases.push_back({"not accepting", "not_accepting", std::nullopt, "ProcessInput"});
  cases.push_back({"output error", "", Result<OutputResult>(Error("boom")), "ProcessOutput"});
  cases.push_back({"stream change", "",
                   OutputResult{.status = OutputStatus::StreamChange, .sample = {}},
                   "ProcessOutput"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<FakeEncoderState>();
    auto encoder = H264Encoder::create(fake_factory(state), 4, 2, 15, 1'000'000);
    ASSERT_TRUE(encoder.ok());
    state->fail_at = c.fail_at;
    if (c.output) state->outputs.push_back(std::move(*c.output));
    auto packets = encoder->encode(gradient_bgra(4, 2, 0));
    ASSERT_FALSE(packets.ok());
    EXPECT_EQ(packets.error().message(), c.message);
    EXPECT_EQ(encoder->frame_index(), 1u);
  }
}

TEST(H264EncoderEncode, ShortPictureIsRefusedBeforeTakingAnIndex) {
  auto state = std::make_shared<FakeEncoderState>();
  auto encoder = H264Encoder::create(fake_factory(state), 64, 64, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok());
  auto packets = encoder->encode(gradient_bgra(32, 32, 0));
  ASSERT_FALSE(packets.ok());
  EXPECT_EQ(packets.error().message(), "BGRA girişi kodlayıcının boyutundan kısa");
  EXPECT_EQ(encoder->frame_index(), 0u);
  EXPECT_TRUE(state->inputs.empty());
}

TEST(H264EncoderControls, WithoutCodecInterfaceTheySucceedAndChangeNothing) {
  auto state = std::make_shared<FakeEncoderState>();
  state->has_codec_api = false;
  auto encoder = H264Encoder::create(fake_factory(state), 64, 64, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok());
  const auto calls_before = state->calls;
  EXPECT_TRUE(encoder->set_bitrate(2'000'000).ok());
  EXPECT_TRUE(encoder->force_keyframe().ok());
  EXPECT_EQ(state->calls, calls_before);
  EXPECT_EQ(std::count(calls_before.begin(), calls_before.end(), "low_latency"), 0);
}

TEST(H264EncoderControls, ReachTheCodecInterfaceAndNameTheirRefusal) {
  auto state = std::make_shared<FakeEncoderState>();
  auto encoder = H264Encoder::create(fake_factory(state), 64, 64, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok());
  EXPECT_TRUE(encoder->set_bitrate(4'200'000).ok());
  EXPECT_TRUE(encoder->force_keyframe().ok());
  EXPECT_EQ(state->calls.back(), "keyframe");
  EXPECT_EQ(state->calls[state->calls.size() - 2], "bitrate 4200000");

  state->fail_at = "bitrate";
  auto rate = encoder->set_bitrate(1);
  ASSERT_FALSE(rate.ok());
  EXPECT_EQ(rate.error().message(), "set_bitrate");
  state->fail_at = "keyframe";
  auto key = encoder->force_keyframe();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "force_keyframe");
}

TEST(H264EncoderX264, ForcedKeyframeCarriesSpsAndIdrInThatPicture) {
  auto encoder = H264Encoder::create(320, 240, 15, 1'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();

  auto first = encoder->encode(gradient_bgra(320, 240, 0));
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_TRUE(nal_types(*first).contains(7));
  EXPECT_TRUE(nal_types(*first).contains(5));

  for (std::uint32_t i = 1; i < 4; ++i) {
    auto inter = encoder->encode(gradient_bgra(320, 240, i));
    ASSERT_TRUE(inter.ok());
    ASSERT_FALSE(inter->empty()) << "one picture in, its packets out";
    EXPECT_FALSE(nal_types(*inter).contains(5)) << i;
    EXPECT_FALSE(nal_types(*inter).contains(7)) << i;
  }

  ASSERT_TRUE(encoder->force_keyframe().ok());
  auto forced = encoder->encode(gradient_bgra(320, 240, 4));
  ASSERT_TRUE(forced.ok());
  EXPECT_TRUE(nal_types(*forced).contains(7));
  EXPECT_TRUE(nal_types(*forced).contains(8));
  EXPECT_TRUE(nal_types(*forced).contains(5));

  auto after = encoder->encode(gradient_bgra(320, 240, 5));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(nal_types(*after).contains(5));
}

TEST(H264EncoderX264, BitrateChangeMovesTheOutputRate) {
  // Fresh noise every picture asks for far more than either rate allows, so
  // the rate control alone decides the size.
  const std::uint32_t w = 320, h = 240, fps = 15;
  auto encoder = H264Encoder::create(w, h, fps, 2'000'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  std::mt19937 rng(7);
  auto one_second = [&]() {
    std::size_t bytes = 0;
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t i = 0; i < fps; ++i) {
      for (auto& b : px) b = static_cast<std::uint8_t>(rng());
      auto packets = encoder->encode(px);
      EXPECT_TRUE(packets.ok());
      if (!packets.ok()) return bytes;
      for (const auto& p : *packets) bytes += p.size();
    }
    return bytes;
  };
  one_second();
  const std::size_t high = one_second();
  ASSERT_TRUE(encoder->set_bitrate(300'000).ok());
  one_second();  // the buffer drains within a second
  const std::size_t low = one_second();
  // Each second stays near its own rate: 250,000 and 37,500 bytes.
  EXPECT_GT(high, 2'000'000u / 8 / 2);
  EXPECT_LT(low, 300'000u / 8 * 2);
}

TEST(H264EncoderX264, OddSizeIsCodedOnePixelLarger) {
  auto encoder = H264Encoder::create(33, 17, 15, 500'000);
  ASSERT_TRUE(encoder.ok()) << encoder.error().describe();
  auto packets = encoder->encode(gradient_bgra(33, 17, 0));
  ASSERT_TRUE(packets.ok()) << packets.error().describe();
  EXPECT_TRUE(nal_types(*packets).contains(5));
}

}  // namespace
}  // namespace vesk
