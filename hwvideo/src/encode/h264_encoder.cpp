/*
 * Drives an `EncoderTransform` from BGRA pictures to H.264 packets. Creation sets the types,
 * checks the stream info and sends the two start messages, in that order. Each picture is then
 * converted to NV12, stamped from a running frame index and handed to the transform, which is
 * drained until it wants more input.
 */
#include "hwvideo/src/encode/h264_encoder.h"

#include <algorithm>
#include <utility>

#include "hwvideo/src/encode/bgra_to_nv12.h"

namespace vesk {

Result<H264Encoder> H264Encoder::create(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t fps, std::uint32_t bitrate) {
  return create(make_h264_encoder_transform, width, height, fps, bitrate);
}

Result<H264Encoder> H264Encoder::create(const TransformFactory& make_transform, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps,
                                        std::uint32_t bitrate) {
  // Refused up front because `encode` divides by the frame rate.
  if (fps == 0) return Error("fps 0").context("SetOutputType(H264)");

  H264Encoder encoder;
  auto transform = make_transform();
  // The factory can fail in two ways: with its own error, which is passed on, or by succeeding
  // with a null transform.
  if (!transform || !*transform) {
    Error cause = transform ? Error("no transform") : std::move(transform).error();
    return std::move(cause).context("H.264 Encoder MFT oluşturulamadı");
  }
  encoder.transform_ = std::move(transform).value();

  // Borrowed: the transform owns its controls, so this pointer must not be used after `transform_`
  // is gone.
  encoder.codec_api_ = encoder.transform_->codec_api();
  if (encoder.codec_api_ != nullptr) {
    // Low latency is best effort: an encoder without it still works.
    (void)encoder.codec_api_->set_low_latency(true);
  }

  const H264OutputType out_type{bitrate, width, height, fps};
  VESK_TRY(encoder.transform_->set_output_type(out_type).context("SetOutputType(H264)"));
  const Nv12InputType in_type{width, height, fps};
  VESK_TRY(encoder.transform_->set_input_type(in_type).context("SetInputType(NV12)"));

  VESK_TRY_ASSIGN(OutputStreamInfo info,
                  encoder.transform_->get_output_stream_info().context("GetOutputStreamInfo"));
  encoder.provides_samples_ = info.provides_samples;
  // Used only when the transform does not provide samples; for 1920 × 1080 the buffer is at least
  // 8,294,400 bytes.
  encoder.out_buf_size_ = std::max(info.size, width * height * 4);  // 32-bit on purpose

  VESK_TRY(encoder.transform_->process_message(StreamMessage::BeginStreaming));
  VESK_TRY(encoder.transform_->process_message(StreamMessage::StartOfStream));

  encoder.width_ = width;
  encoder.height_ = height;
  encoder.fps_ = fps;
  encoder.frame_index_ = 0;
  return encoder;
}

Status H264Encoder::set_bitrate(std::uint32_t bitrate) {
  // Without run-time controls the request is dropped and still reported as success.
  if (codec_api_ == nullptr) return ok_status();
  return codec_api_->set_mean_bitrate(bitrate).context("set_bitrate");
}

Status H264Encoder::force_keyframe() {
  if (codec_api_ == nullptr) return ok_status();
  return codec_api_->force_keyframe().context("force_keyframe");
}

Result<std::vector<std::vector<std::uint8_t>>> H264Encoder::encode(
    std::span<const std::uint8_t> bgra) {
  // The NV12 picture goes straight into the input buffer.
  MediaSample sample;
  sample.buffer.bytes.resize(nv12_size(width_, height_));
  if (!bgra_to_nv12_into(bgra, width_, height_, sample.buffer.bytes, best_simd_path())) {
    return Error("BGRA girişi kodlayıcının boyutundan kısa");
  }
  sample.buffer.current_length = sample.buffer.bytes.size();

  const std::uint32_t duration = FRAME_DURATION_UNITS / fps_;
  const std::uint64_t index = frame_index_;
  // Advanced before the input is offered, so a picture the transform refuses still uses up its
  // time slot. One that is too short returned earlier and uses none.
  frame_index_ = index + 1;

  // A multiple of the truncated duration, so each picture starts exactly where the one before it
  // ends.
  sample.time = static_cast<std::int64_t>(index * duration);
  sample.duration = duration;

  VESK_TRY_ASSIGN(InputStatus accepted,
                  transform_->process_input(std::move(sample)).context("ProcessInput"));
  // The previous call drained the transform to NeedMoreInput, so a refusal here is an error and
  // not a reason to retry.
  if (accepted != InputStatus::Accepted) return Error("not accepting").context("ProcessInput");

  return drain_encoder();
}

// Collects packets until NeedMoreInput, the only successful way out; an error discards those
// already gathered.
Result<std::vector<std::vector<std::uint8_t>>> H264Encoder::drain_encoder() {
  std::vector<std::vector<std::uint8_t>> packets;
  for (;;) {
    // Built anew each round because the call below consumes it.
    std::optional<MediaSample> supplied;
    if (!provides_samples_) {
      supplied.emplace();
      supplied->buffer.bytes.resize(out_buf_size_);
    }
    VESK_TRY_ASSIGN(OutputResult out,
                    transform_->process_output(std::move(supplied)).context("ProcessOutput"));
    switch (out.status) {
      case OutputStatus::NeedMoreInput:
        return packets;
      case OutputStatus::StreamChange:
        return Error("stream change").context("ProcessOutput");
      case OutputStatus::TypeNotSet:
        return Error("type not set").context("ProcessOutput");
      case OutputStatus::Ok:
        break;
    }
    // Ok without a sample does not end the drain; the transform is asked again.
    if (!out.sample) continue;
    MediaBuffer& buffer = out.sample->buffer;
    // Bounded by the real vector size, so the resize can only trim unused capacity and never adds
    // bytes to a packet.
    const std::size_t length = std::min(buffer.current_length, buffer.bytes.size());
    if (length == 0) continue;
    buffer.bytes.resize(length);
    packets.push_back(std::move(buffer.bytes));
  }
}

}  // namespace vesk
