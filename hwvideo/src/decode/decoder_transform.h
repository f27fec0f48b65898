#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "hwvideo/src/encode/media_transform.h"

namespace vesk {

enum class VideoSubtype { H264, NV12, I420 };

// H.264 input, progressive.
struct H264InputType {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// An output type offered by the decoder. Missing attributes stay empty.
struct VideoOutputType {
  std::optional<VideoSubtype> subtype;
  std::optional<FrameSize> frame_size;
  // Bytes per luma row; negative for bottom-up pictures.
  std::optional<std::int32_t> default_stride;
};

// A streaming H.264 decoder. Its output types are offered by index after the
// input type is set; an output sample holds one NV12 picture of the current
// output type. A size change in the stream is reported as StreamChange, after
// which the offered types describe the new size. Used on one thread only.
class DecoderTransform {
 public:
  virtual ~DecoderTransform() = default;
  virtual Status set_input_type(const H264InputType& type) = 0;
  // Fails once `index` is past the last type offered.
  virtual Result<VideoOutputType> get_output_available_type(std::uint32_t index) = 0;
  virtual Status set_output_type(const VideoOutputType& type) = 0;
  virtual Result<OutputStreamInfo> get_output_stream_info() = 0;
  virtual Status process_message(StreamMessage message) = 0;
  // Input: one access unit, Annex B.
  virtual Result<InputStatus> process_input(MediaSample sample) = 0;
  virtual Result<OutputResult> process_output(std::optional<MediaSample> supplied) = 0;
};

// libavcodec's native H.264 decoder with slice threads.
Result<std::unique_ptr<DecoderTransform>> make_h264_decoder_transform();

}  // namespace vesk
