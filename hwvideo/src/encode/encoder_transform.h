#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "hwvideo/src/encode/media_transform.h"

namespace vesk {

// H.264 output, progressive, square pixels.
struct H264OutputType {
  std::uint32_t avg_bitrate = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;  // frames per second, denominator 1
};

// NV12 input (the layout of `bgra_to_nv12`), progressive, square pixels.
struct Nv12InputType {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

// Run-time controls of an encoder. Owned by its transform.
class EncoderCodecApi {
 public:
  virtual ~EncoderCodecApi() = default;
  // Only honoured before the types are set.
  virtual Status set_low_latency(bool on) = 0;
  virtual Status set_mean_bitrate(std::uint32_t bits_per_second) = 0;
  // The next input picture becomes an IDR picture.
  virtual Status force_keyframe() = 0;
};

// A streaming H.264 encoder. The output type is set before the input type;
// after both and the two stream messages, each input is followed by output
// calls until NeedMoreInput. Used on one thread only.
class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;
  // nullptr when the encoder has no run-time controls.
  virtual EncoderCodecApi* codec_api() = 0;
  virtual Status set_output_type(const H264OutputType& type) = 0;
  virtual Status set_input_type(const Nv12InputType& type) = 0;
  virtual Result<OutputStreamInfo> get_output_stream_info() = 0;
  virtual Status process_message(StreamMessage message) = 0;
  virtual Result<InputStatus> process_input(MediaSample sample) = 0;
  // `supplied` is the caller's sample when the stream does not provide its own.
  // The output sample holds Annex B bytes.
  virtual Result<OutputResult> process_output(std::optional<MediaSample> supplied) = 0;
};

// The libx264 encoder set for low latency.
Result<std::unique_ptr<EncoderTransform>> make_h264_encoder_transform();

}  // namespace vesk
