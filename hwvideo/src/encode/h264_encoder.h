#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace vesk {

// Turns BGRA desktop images of one size into H.264 (Annex B): low latency,
// no B-frames, one picture in and its packets out, keyframes (IDR with
// SPS/PPS) on request only. Made, used and released on one thread (the host's
// capture thread).
class H264Encoder {
 public:
  virtual ~H264Encoder() = default;

  // Mean bit rate in bits per second, applied from the next picture on.
  virtual Status set_bitrate(std::uint32_t bitrate) = 0;
  // The next picture becomes a keyframe.
  virtual Status force_keyframe() = 0;

  // `bgra`: one picture of the encoder's own size, rows of `width` pixels.
  // Returns the packets given out for it (possibly none), empty ones left out.
  // A picture shorter than width × height × 4 bytes is refused.
  virtual Result<std::vector<std::vector<std::uint8_t>>> encode(
      std::span<const std::uint8_t> bgra) = 0;
};

// libx264 through libavcodec. An odd width or height is coded one pixel
// larger, repeating the last column or row. `fps` and `bitrate` must not be 0.
Result<std::unique_ptr<H264Encoder>> create_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate);

}  // namespace vesk
