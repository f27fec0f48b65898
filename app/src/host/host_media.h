#pragma once

// The media services a host session drives, as factories of their interfaces
// so the session threads can be given doubles in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/src/input/input_injector.h"
#include "base/error.h"
#include "hwvideo/src/capture/desktop_capturer.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "hwvideo/src/monitors/monitor_info.h"

namespace vesk {

struct HostMedia {
  std::function<Result<std::unique_ptr<DesktopCapturer>>()> make_screen_source;
  std::function<Result<std::unique_ptr<H264Encoder>>(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                     std::uint32_t bitrate)>
      make_encoder;
  std::function<Result<std::vector<DesktopMonitor>>()> list_monitors;
  InputSynthesizerFactory make_synthesizer;
};

// The real capturer, encoder, monitor list and input synthesizer.
HostMedia system_host_media();

}  // namespace vesk
