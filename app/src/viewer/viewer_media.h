#pragma once

// The decoder a viewer session drives, as a factory so the decoder thread can
// be given a double in tests.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "hwvideo/src/decode/h264_decoder.h"

namespace vesk {

struct ViewerMedia {
  std::function<Result<std::unique_ptr<H264Decoder>>(std::uint32_t width, std::uint32_t height)> make_decoder;
};

// The real H.264 decoder.
ViewerMedia system_viewer_media();

}  // namespace vesk
