/*
 * Wraps libavcodec's H.264 decoder in the DecoderTransform interface, with NV12 as its one output
 * type. Input is copied into a packet and sent; output receives a planar frame, compares its size
 * with the offered one, and interleaves it into a new NV12 buffer. A frame whose size differs is
 * kept in frame_ while the caller renegotiates, and the next output call delivers it. The input
 * type must be set before the other calls do any work.
 */
#include <cstring>
#include <utility>

#include "hwvideo/src/decode/decoder_transform.h"
#include "hwvideo/src/encode/libav_handles.h"

namespace vesk {
namespace {

// Slice threads only: frame threads would hold pictures back by several frames.
constexpr int DECODER_THREADS = 4;

// Row pitch of the NV12 pictures handed out: whole U/V pairs (an odd last
// column still has its V byte), rounded up to 32 bytes.
std::uint32_t nv12_stride(std::uint32_t width) { return (((width + 1) & ~1u) + 31) & ~31u; }

class LibavDecoderTransform final : public DecoderTransform {
 public:
  LibavDecoderTransform(libav::CodecContextPtr ctx, libav::PacketPtr packet, libav::FramePtr frame)
      : ctx_(std::move(ctx)), packet_(std::move(packet)), frame_(std::move(frame)) {}

  Status set_input_type(const H264InputType& type) override {
    if (type.width == 0 || type.height == 0) return Error("invalid H.264 input type");
    // This size is provisional: the first decoded frame replaces it if the stream disagrees.
    size_ = FrameSize{type.width, type.height};
    input_set_ = true;
    return ok_status();
  }

  Result<VideoOutputType> get_output_available_type(std::uint32_t index) override {
    if (!input_set_) return Error("input type not set");
    if (index > 0) return Error("no more output types");
    // The stride must equal the one to_nv12 lays rows out with: a width of 1366 gives 1376 bytes,
    // the next multiple of 32.
    return VideoOutputType{.subtype = VideoSubtype::NV12,
                           .frame_size = size_,
                           .default_stride = static_cast<std::int32_t>(nv12_stride(size_.width))};
  }

  Status set_output_type(const VideoOutputType& type) override {
    if (!input_set_) return Error("input type not set");
    if (type.subtype != VideoSubtype::NV12) return Error("output subtype not offered");
    // A type without a frame size is accepted as meaning the current one.
    if (type.frame_size && *type.frame_size != size_) return Error("output frame size not offered");
    output_set_ = true;
    return ok_status();
  }

  Result<OutputStreamInfo> get_output_stream_info() override {
    if (!input_set_) return Error("input type not set");
    // Samples are allocated here, so callers need no buffer, and process_output ignores one passed
    // to it.
    return OutputStreamInfo{.provides_samples = true, .size = 0};
  }

  Status process_message(StreamMessage) override {
    if (!input_set_) return Error("input type not set");
    return ok_status();
  }

  Result<InputStatus> process_input(MediaSample sample) override {
    if (!input_set_) return Error("input type not set");
    const std::size_t length = std::min(sample.buffer.current_length, sample.buffer.bytes.size());
    // av_new_packet adds its padding to an int size, so the limit keeps that sum from overflowing.
    if (length > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      return Error("access unit too large");
    }
    const int rc_alloc = av_new_packet(packet_.get(), static_cast<int>(length));
    if (rc_alloc < 0) return libav::av_error("av_new_packet", rc_alloc);
    // An empty input may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) std::memcpy(packet_->data, sample.buffer.bytes.data(), length);
    const int rc = avcodec_send_packet(ctx_.get(), packet_.get());
    // The decoder keeps its own reference to what it took, so the packet is emptied on success and
    // failure alike, ready for the next input.
    av_packet_unref(packet_.get());
    // EAGAIN means output has to be read first. The packet was not taken and is already released,
    // so a caller wanting to retry needs its own copy.
    if (rc == AVERROR(EAGAIN)) return InputStatus::NotAccepting;
    if (rc < 0) return libav::av_error("avcodec_send_packet", rc);
    return InputStatus::Accepted;
  }

  Result<OutputResult> process_output(std::optional<MediaSample>) override {
    if (!input_set_)
      return OutputResult{.status = OutputStatus::TypeNotSet, .sample = std::nullopt};
    // Receiving again would overwrite the frame held back by a size change or a missing type, and
    // that picture would be lost.
    if (!frame_pending_) {
      const int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN))
        return OutputResult{.status = OutputStatus::NeedMoreInput, .sample = std::nullopt};
      if (rc < 0) return libav::av_error("avcodec_receive_frame", rc);
      frame_pending_ = true;
    }
    // The picture waits until an output type of its size is chosen.
    const FrameSize frame_size{static_cast<std::uint32_t>(frame_->width),
                               static_cast<std::uint32_t>(frame_->height)};
    // If 1280x720 was offered and a 1920x1080 frame arrives, this call returns StreamChange and
    // keeps the frame. Once the caller sets the new type, the next call finds equal sizes and
    // delivers it.
    if (frame_size != size_) {
      size_ = frame_size;
      output_set_ = false;
      return OutputResult{.status = OutputStatus::StreamChange, .sample = std::nullopt};
    }
    if (!output_set_)
      return OutputResult{.status = OutputStatus::TypeNotSet, .sample = std::nullopt};

    const auto format = static_cast<AVPixelFormat>(frame_->format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
      // Dropping the frame lets the next call move on; left pending, it would fail in the same way
      // each time.
      av_frame_unref(frame_.get());
      frame_pending_ = false;
      return Error("unsupported decoded pixel format");
    }
    MediaSample out;
    // The size check above guarantees that size_ matches the frame, which to_nv12 relies on for
    // its copy lengths.
    to_nv12(out.buffer);
    // Read before the unref, which resets the frame's fields.
    out.time = frame_->pts;
    av_frame_unref(frame_.get());
    frame_pending_ = false;
    return OutputResult{.status = OutputStatus::Ok, .sample = std::move(out)};
  }

 private:
  // Planar 4:2:0 to NV12 at `nv12_stride`: luma rows as they are, U and V
  // interleaved.
  void to_nv12(MediaBuffer& buffer) const {
    const std::size_t w = size_.width;
    const std::size_t h = size_.height;
    const std::size_t stride = nv12_stride(size_.width);
    // Chroma rounds up so that an odd last column or row keeps its colour: 5x3 has 3 pairs in each
    // of 2 rows, and at stride 32 takes 32 * (3 + 2) = 160 bytes.
    const std::size_t chroma_w = (w + 1) / 2;
    const std::size_t chroma_h = (h + 1) / 2;
    buffer.bytes.assign(stride * (h + chroma_h), 0);
    buffer.current_length = buffer.bytes.size();
    std::uint8_t* luma = buffer.bytes.data();
    for (std::size_t y = 0; y < h; ++y) {
      // Decoder rows lie linesize bytes apart, which can exceed the width, so the plane cannot be
      // copied as one block.
      std::memcpy(luma + y * stride,
                  frame_->data[0] + y * static_cast<std::size_t>(frame_->linesize[0]), w);
    }
    std::uint8_t* chroma = luma + stride * h;
    for (std::size_t m = 0; m < chroma_h; ++m) {
      const std::uint8_t* u = frame_->data[1] + m * static_cast<std::size_t>(frame_->linesize[1]);
      const std::uint8_t* v = frame_->data[2] + m * static_cast<std::size_t>(frame_->linesize[2]);
      std::uint8_t* out = chroma + m * stride;
      for (std::size_t k = 0; k < chroma_w; ++k) {
        out[2 * k] = u[k];
        out[2 * k + 1] = v[k];
      }
    }
  }

  libav::CodecContextPtr ctx_;
  libav::PacketPtr packet_;
  libav::FramePtr frame_;
  FrameSize size_;
  bool input_set_ = false;
  bool output_set_ = false;
  // True while frame_ holds a received picture that has been neither delivered nor refused.
  bool frame_pending_ = false;
};

}  // namespace

Result<std::unique_ptr<DecoderTransform>> make_h264_decoder_transform() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return Error("H.264 decoder not available");
  libav::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return Error("avcodec_alloc_context3 failed");
  // avcodec_open2 reads the threading and delay settings, so they have to be in place before it.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = DECODER_THREADS;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  const int rc = avcodec_open2(ctx.get(), codec, nullptr);
  if (rc < 0) return libav::av_error("avcodec_open2", rc);
  libav::PacketPtr packet(av_packet_alloc());
  libav::FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return Error("av_packet_alloc/av_frame_alloc failed");
  return std::unique_ptr<DecoderTransform>(
      std::make_unique<LibavDecoderTransform>(std::move(ctx), std::move(packet), std::move(frame)));
}

}  // namespace vesk
