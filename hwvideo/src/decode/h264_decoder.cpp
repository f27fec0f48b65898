/*
 * Drives a DecoderTransform from H.264 access units to RGBA pictures. Creation sets the input
 * type, tries to choose an output type and sends the two start messages; each decode then passes
 * in one access unit and drains the transform until it asks for more input. Negotiation stores the
 * picture size, stride and buffer rules that draining relies on, so it has to run again after a
 * stream change, before the next picture is converted.
 */
#include "hwvideo/src/decode/h264_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "hwvideo/src/decode/nv12_to_rgba.h"

namespace vesk {

Result<H264Decoder> H264Decoder::create(std::uint32_t width, std::uint32_t height) {
  return create(make_h264_decoder_transform, width, height);
}

Result<H264Decoder> H264Decoder::create(const TransformFactory& make_transform, std::uint32_t width,
                                        std::uint32_t height) {
  H264Decoder decoder;
  auto transform = make_transform();
  // Two failures meet here: the factory may return an error, or succeed with a null pointer, which
  // has no error of its own to pass on.
  if (!transform || !*transform) {
    Error cause = transform ? Error("no transform") : std::move(transform).error();
    return std::move(cause).context("H.264 Decoder MFT oluşturulamadı");
  }
  decoder.transform_ = std::move(transform).value();

  VESK_TRY(decoder.transform_->set_input_type(H264InputType{width, height})
               .context("SetInputType(H264)"));

  decoder.width_ = width;
  decoder.height_ = height;
  decoder.stride_ = width;
  decoder.out_buf_size_ = width * height * 3 / 2;  // 32-bit on purpose
  decoder.out_type_set_ = false;
  decoder.provides_samples_ = false;

  // Without a type now, the first stream change or missing-type answer sets it.
  (void)decoder.negotiate_output_type();

  VESK_TRY(decoder.transform_->process_message(StreamMessage::BeginStreaming));
  VESK_TRY(decoder.transform_->process_message(StreamMessage::StartOfStream));
  return decoder;
}

Status H264Decoder::negotiate_output_type() {
  // The loop has no bound of its own: it ends at the first NV12 type or when the transform fails
  // for an index past its last type.
  for (std::uint32_t i = 0;; ++i) {
    auto offered = transform_->get_output_available_type(i);
    if (!offered) return std::move(offered).error().context("NV12 output tipi bulunamadı");
    const VideoOutputType& type = *offered;
    if (type.subtype != VideoSubtype::NV12) continue;

    VESK_TRY(transform_->set_output_type(type).context("SetOutputType(NV12)"));
    if (type.frame_size) {
      width_ = type.frame_size->width;
      height_ = type.frame_size->height;
    }
    if (type.default_stride) {
      // Bottom-up types carry a negative stride, so -1920 becomes 1920. Widening to 64 bits first
      // matters because the lowest 32-bit value has no positive counterpart in 32 bits.
      const std::uint32_t magnitude =
          static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(*type.default_stride)));
      stride_ = std::max(magnitude, width_);
    } else {
      stride_ = width_;
    }
    VESK_TRY_ASSIGN(OutputStreamInfo info, transform_->get_output_stream_info());
    provides_samples_ = info.provides_samples;
    out_buf_size_ = std::max(info.size, height_ * stride_ * 3 / 2);  // 32-bit on purpose
    out_type_set_ = true;
    return ok_status();
  }
}

Result<std::vector<DecodedFrame>> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
  MediaSample sample;
  sample.buffer.bytes.assign(access_unit.begin(), access_unit.end());
  sample.buffer.current_length = sample.buffer.bytes.size();

  // Refused input is dropped, not queued: the viewer's keyframe request
  // recovers from the gap.
  VESK_TRY_ASSIGN(InputStatus accepted,
                  transform_->process_input(std::move(sample)).context("ProcessInput"));
  (void)accepted;
  return drain_decoder();
}

Result<std::vector<DecodedFrame>> H264Decoder::drain_decoder() {
  std::vector<DecodedFrame> frames;
  for (;;) {
    std::optional<MediaSample> supplied;
    // The buffer is made anew on each pass because the previous one was moved into the transform.
    if (out_type_set_ && !provides_samples_) {
      supplied.emplace();
      supplied->buffer.bytes.resize(out_buf_size_);
    }
    VESK_TRY_ASSIGN(OutputResult out,
                    transform_->process_output(std::move(supplied)).context("ProcessOutput"));
    switch (out.status) {
      case OutputStatus::StreamChange:
        VESK_TRY(negotiate_output_type());
        continue;
      case OutputStatus::NeedMoreInput:
        return frames;
      case OutputStatus::TypeNotSet:
        // A transform that still misses its type after one was set would otherwise keep this loop
        // negotiating forever.
        if (out_type_set_) return Error("type not set").context("ProcessOutput");
        VESK_TRY(negotiate_output_type());
        continue;
      case OutputStatus::Ok:
        break;
    }
    if (!out.sample) continue;
    const MediaBuffer& buffer = out.sample->buffer;
    // current_length is only the transform's claim; taking the smaller value keeps the span inside
    // the bytes that exist.
    const std::size_t length = std::min(buffer.current_length, buffer.bytes.size());
    // A picture shorter than its type says is dropped rather than read past.
    std::vector<std::uint8_t> rgba =
        nv12_to_rgba(std::span(buffer.bytes.data(), length), width_, height_, stride_);
    if (rgba.empty()) continue;
    frames.push_back(DecodedFrame{std::move(rgba), width_, height_});
  }
}

}  // namespace vesk
