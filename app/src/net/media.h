#pragma once

// The media services a session drives, behind small interfaces so the session
// threads can be given doubles in tests. `system_host_media` and
// `system_viewer_media` give the real capturer, codec, monitor list and input
// synthesizer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/src/input/input_injector.h"
#include "app/src/net/message.h"
#include "base/error.h"
#include "hwvideo/src/capture/desktop_capturer.h"
#include "hwvideo/src/capture/pointer_reader.h"
#include "hwvideo/src/decode/h264_decoder.h"

namespace vesk {

// Desktop images for the capture thread. Made, used and dropped there.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // A new image, nothing when none came within the timeout, or a permanent error.
  virtual Result<std::optional<CapturedFrame>> capture(std::uint32_t timeout_ms) = 0;
};

// H.264 encoding on the capture thread.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  virtual Status set_bitrate(std::uint32_t bitrate) = 0;
  virtual Status force_keyframe() = 0;
  // One picture of the encoder's size in; the packets it gave out.
  virtual Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> bgra) = 0;
};

// H.264 decoding on the viewer's decoder thread.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  virtual Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) = 0;
};

struct HostMedia {
  std::function<Result<std::unique_ptr<ScreenSource>>()> make_screen_source;
  std::function<Result<std::unique_ptr<PointerReader>>()> make_pointer_reader;
  std::function<Result<std::unique_ptr<VideoEncoder>>(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                      std::uint32_t bitrate)>
      make_encoder;
  std::function<Result<std::vector<MonitorInfo>>()> list_monitors;
  InputSynthesizerFactory make_synthesizer;
};

struct ViewerMedia {
  std::function<Result<std::unique_ptr<VideoDecoder>>(std::uint32_t width, std::uint32_t height)> make_decoder;
};

HostMedia system_host_media();
ViewerMedia system_viewer_media();

}  // namespace vesk
