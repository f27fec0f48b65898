#include <utility>

#include "app/src/net/media.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "hwvideo/src/monitors/monitor_list.h"

namespace vesk {
namespace {

class DesktopSource final : public ScreenSource {
 public:
  explicit DesktopSource(DesktopCapturer capturer) : capturer_(std::move(capturer)) {}
  Result<std::optional<CapturedFrame>> capture(std::uint32_t timeout_ms) override {
    return capturer_.capture(timeout_ms);
  }

 private:
  DesktopCapturer capturer_;
};

class SystemEncoder final : public VideoEncoder {
 public:
  explicit SystemEncoder(H264Encoder encoder) : encoder_(std::move(encoder)) {}
  Status set_bitrate(std::uint32_t bitrate) override { return encoder_.set_bitrate(bitrate); }
  Status force_keyframe() override { return encoder_.force_keyframe(); }
  Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> bgra) override {
    return encoder_.encode(bgra);
  }

 private:
  H264Encoder encoder_;
};

class SystemDecoder final : public VideoDecoder {
 public:
  explicit SystemDecoder(H264Decoder decoder) : decoder_(std::move(decoder)) {}
  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) override {
    return decoder_.decode(access_unit);
  }

 private:
  H264Decoder decoder_;
};

}  // namespace

HostMedia system_host_media() {
  HostMedia media;
  media.make_screen_source = []() -> Result<std::unique_ptr<ScreenSource>> {
    VESK_TRY_ASSIGN(auto capturer, DesktopCapturer::create());
    return std::unique_ptr<ScreenSource>(std::make_unique<DesktopSource>(std::move(capturer)));
  };
  media.make_pointer_reader = create_pointer_reader;
  media.make_encoder = [](std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                          std::uint32_t bitrate) -> Result<std::unique_ptr<VideoEncoder>> {
    VESK_TRY_ASSIGN(auto encoder, H264Encoder::create(width, height, fps, bitrate));
    return std::unique_ptr<VideoEncoder>(std::make_unique<SystemEncoder>(std::move(encoder)));
  };
  media.list_monitors = list_monitors;
  media.make_synthesizer = create_input_synthesizer;
  return media;
}

ViewerMedia system_viewer_media() {
  return {[](std::uint32_t width, std::uint32_t height) -> Result<std::unique_ptr<VideoDecoder>> {
    VESK_TRY_ASSIGN(auto decoder, H264Decoder::create(width, height));
    return std::unique_ptr<VideoDecoder>(std::make_unique<SystemDecoder>(std::move(decoder)));
  }};
}

}  // namespace vesk
