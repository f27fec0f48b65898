#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "hwvideo/src/encode/encoder_transform.h"

namespace vesk {

// 100-ns units per second: sample times and durations.
inline constexpr std::uint32_t FRAME_DURATION_UNITS = 10'000'000;

// Turns BGRA desktop images into H.264 (Annex B): low latency, no B-frames,
// IDR pictures with SPS/PPS on request. An odd width or height is coded one
// pixel larger, repeating the last column or row. Made, used and released on
// one thread (the host's capture thread).
class H264Encoder {
 public:
  using TransformFactory = std::function<Result<std::unique_ptr<EncoderTransform>>()>;

  // `fps` must not be 0.
  static Result<H264Encoder> create(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate);
  // The same over a transform of the caller's choice.
  static Result<H264Encoder> create(const TransformFactory& make_transform, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate);

  H264Encoder(H264Encoder&&) noexcept = default;
  H264Encoder& operator=(H264Encoder&&) noexcept = default;
  ~H264Encoder() = default;

  // Mean bit rate in bits per second, applied on the running encoder.
  Status set_bitrate(std::uint32_t bitrate);
  // The next picture becomes a keyframe (IDR with SPS/PPS).
  Status force_keyframe();

  // `bgra`: one picture of the encoder's own size, rows of `width` pixels.
  // Returns the packets given out for it (possibly none), empty ones left out.
  // A picture shorter than width × height × 4 bytes is refused.
  Result<std::vector<std::vector<std::uint8_t>>> encode(std::span<const std::uint8_t> bgra);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint64_t frame_index() const { return frame_index_; }

 private:
  H264Encoder() = default;
  Result<std::vector<std::vector<std::uint8_t>>> drain_encoder();

  std::unique_ptr<EncoderTransform> transform_;
  EncoderCodecApi* codec_api_ = nullptr;  // owned by transform_; absent when null
  std::uint64_t frame_index_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t out_buf_size_ = 0;
  bool provides_samples_ = false;
};

}  // namespace vesk
