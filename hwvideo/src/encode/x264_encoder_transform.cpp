/*
 * Runs libx264 through libavcodec behind the streaming transform interface. Setting the output
 * type only records it; setting a matching input type opens the encoder. From then on each NV12
 * sample becomes an `AVFrame` and is sent, and packets are received one per call until libavcodec
 * asks for more input. Rate changes and keyframe requests take effect with a following picture.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "hwvideo/src/encode/bgra_to_nv12.h"
#include "hwvideo/src/encode/encoder_transform.h"
#include "hwvideo/src/encode/libav_handles.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace vesk {
namespace {

// Measured best for 1080p with preset ultrafast.
constexpr int ENCODER_THREADS = 4;
// VBV buffer in frames: room for a keyframe, still low delay.
constexpr std::int64_t VBV_BUFFER_FRAMES = 8;
// Keyframes only on request.
constexpr int KEYINT_INFINITE = 1 << 30;

// One object is both the transform and its controls, so the pointer from `codec_api` lives exactly
// as long as the transform. A non-null `ctx_` means the encoder is open: from then on the types
// and the latency setting are frozen, while the rate and keyframe controls still work.
class X264EncoderTransform final : public EncoderTransform, public EncoderCodecApi {
 public:
  EncoderCodecApi* codec_api() override { return this; }

  // The flag is read once, in `open`, so a later change could have no effect and is refused.
  Status set_low_latency(bool on) override {
    if (ctx_) return Error("encoder already open");
    low_latency_ = on;
    return ok_status();
  }

  Status set_mean_bitrate(std::uint32_t bits_per_second) override {
    if (bits_per_second == 0) return Error("bit rate 0");
    if (!ctx_) {
      // Kept for `open`, but a later `set_output_type` replaces the whole struct, this rate
      // included.
      out_type_.avg_bitrate = bits_per_second;
      return ok_status();
    }
    // x264 reconfigures itself from these at the next picture; VBV keeps the
    // new rate honoured.
    apply_rate(*ctx_, bits_per_second, out_type_.fps);
    return ok_status();
  }

  // Stays set until the next `process_input` takes it, so several requests before one picture give
  // one keyframe.
  Status force_keyframe() override {
    keyframe_pending_ = true;
    return ok_status();
  }

  Status set_output_type(const H264OutputType& type) override {
    if (ctx_) return Error("encoder already open");
    // `fps` is a divisor in `apply_rate`, and a zero height would make `h - 1` wrap around in
    // `make_frame`.
    if (type.width == 0 || type.height == 0 || type.fps == 0 || type.avg_bitrate == 0) {
      return Error("invalid H.264 output type");
    }
    out_type_ = type;
    out_type_set_ = true;
    return ok_status();
  }

  Status set_input_type(const Nv12InputType& type) override {
    if (ctx_) return Error("encoder already open");
    if (!out_type_set_) return Error("output type not set");
    // Must match because `make_frame` works out the plane layout from `out_type_` alone.
    if (type.width != out_type_.width || type.height != out_type_.height ||
        type.fps != out_type_.fps) {
      return Error("NV12 input type does not match the output type");
    }
    return open();
  }

  Result<OutputStreamInfo> get_output_stream_info() override {
    if (!ctx_) return Error("type not set");
    // Size 0 is fine since callers need not supply a buffer; `process_output` ignores any it is
    // given.
    return OutputStreamInfo{.provides_samples = true, .size = 0};
  }

  // Both messages only check that the encoder is open; nothing in it needs starting.
  Status process_message(StreamMessage) override {
    if (!ctx_) return Error("type not set");
    return ok_status();
  }

  Result<InputStatus> process_input(MediaSample sample) override {
    if (!ctx_) return Error("type not set");
    const std::size_t expected = nv12_size(out_type_.width, out_type_.height);
    // The first test covers how much data is valid, the second how much memory may be read.
    if (sample.buffer.current_length < expected || sample.buffer.bytes.size() < expected) {
      return Error("NV12 sample too short");
    }
    VESK_TRY_ASSIGN(libav::FramePtr frame, make_frame(std::move(sample.buffer.bytes)));
    // Sample times are in 100-ns units, the same as the context's time base, so no conversion is
    // needed.
    frame->pts = sample.time;
    if (keyframe_pending_) {
      // Together with the `forced-idr` option set in `open`, this makes the picture an IDR and not
      // just an I-frame.
      frame->pict_type = AV_PICTURE_TYPE_I;
      keyframe_pending_ = false;
    }
    const int rc = avcodec_send_frame(ctx_.get(), frame.get());
    // libavcodec wants its output fetched first. This is reported as a status, so the caller can
    // tell it from a real failure.
    if (rc == AVERROR(EAGAIN)) return InputStatus::NotAccepting;
    if (rc < 0) return libav::av_error("avcodec_send_frame", rc);
    return InputStatus::Accepted;
  }

  Result<OutputResult> process_output(std::optional<MediaSample>) override {
    if (!ctx_) return OutputResult{.status = OutputStatus::TypeNotSet, .sample = std::nullopt};
    const int rc = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN))
      return OutputResult{.status = OutputStatus::NeedMoreInput, .sample = std::nullopt};
    if (rc < 0) return libav::av_error("avcodec_receive_packet", rc);
    MediaSample out;
    // Copied out because `packet_` is reused for the next receive and unreferenced below.
    out.buffer.bytes.assign(packet_->data, packet_->data + packet_->size);
    out.buffer.current_length = out.buffer.bytes.size();
    out.time = packet_->pts;
    out.duration = packet_->duration;
    av_packet_unref(packet_.get());
    return OutputResult{.status = OutputStatus::Ok, .sample = std::move(out)};
  }

 private:
  // The product is computed in 64 bits, then capped to fit the int field. At 5,000,000 bits per
  // second and 60 fps the buffer is 5,000,000 × 8 / 60 = 666,666 bits.
  static void apply_rate(AVCodecContext& ctx, std::uint32_t bits_per_second, std::uint32_t fps) {
    ctx.bit_rate = bits_per_second;
    ctx.rc_max_rate = bits_per_second;
    const std::int64_t buffer = std::int64_t{bits_per_second} * VBV_BUFFER_FRAMES / fps;
    ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(buffer, INT32_MAX));
  }

  // x264 wants even sizes for 4:2:0; an odd picture is coded one pixel larger.
  int coded_width() const { return static_cast<int>((out_type_.width + 1) & ~1u); }
  // 1081 becomes 1082, while 1080 stays 1080.
  int coded_height() const { return static_cast<int>((out_type_.height + 1) & ~1u); }

  // Builds everything in locals and fills the members last, so a failure leaves `ctx_` null and
  // the transform still counts as not open.
  Status open() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return Error("libx264 encoder not available");
    libav::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return Error("avcodec_alloc_context3 failed");
    ctx->width = coded_width();
    ctx->height = coded_height();
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    // One tick is 100 ns, so the real frame rate has to be given separately below.
    ctx->time_base = AVRational{1, 10'000'000};
    ctx->framerate = AVRational{static_cast<int>(out_type_.fps), 1};
    ctx->gop_size = KEYINT_INFINITE;
    ctx->max_b_frames = 0;
    ctx->thread_count = ENCODER_THREADS;
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->field_order = AV_FIELD_PROGRESSIVE;
    apply_rate(*ctx, out_type_.avg_bitrate, out_type_.fps);
    // No global header: every keyframe carries SPS/PPS in-band.
    ctx->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    // Private options are read by `avcodec_open2`, so all of them must be set before it.
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    // Without this tuning x264 may hold pictures back, and NeedMoreInput can then come before the
    // packet of the latest picture.
    if (low_latency_) av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    // Errors only: x264's banner, closing statistics and the harmless warning
    // a lowered rate gives between its two reconfigure steps would otherwise
    // land in the program's console.
    av_opt_set(ctx->priv_data, "x264-params", "log=0", 0);
    const int rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) return libav::av_error("avcodec_open2", rc);
    libav::PacketPtr packet(av_packet_alloc());
    if (!packet) return Error("av_packet_alloc failed");
    ctx_ = std::move(ctx);
    packet_ = std::move(packet);
    return ok_status();
  }

  // Wraps the NV12 bytes without copying when the size is even; pads an odd
  // picture by repeating its last column and row.
  Result<libav::FramePtr> make_frame(std::vector<std::uint8_t> nv12) {
    libav::FramePtr frame(av_frame_alloc());
    if (!frame) return Error("av_frame_alloc failed");
    frame->format = AV_PIX_FMT_NV12;
    frame->width = coded_width();
    frame->height = coded_height();
    const std::size_t w = out_type_.width;
    const std::size_t h = out_type_.height;
    const std::size_t pitch = nv12_chroma_pitch(out_type_.width);

    if (static_cast<int>(w) == frame->width && static_cast<int>(h) == frame->height) {
      // The vector moves to the heap so that the frame's buffer can own it and free it through the
      // callback once the last reference is dropped.
      auto owner = std::make_unique<std::vector<std::uint8_t>>(std::move(nv12));
      AVBufferRef* buf = av_buffer_create(
          owner->data(), owner->size(),
          [](void* opaque, std::uint8_t*) {
            delete static_cast<std::vector<std::uint8_t>*>(opaque);
          },
          owner.get(), 0);
      // Here `owner` still holds the vector and frees it on return; releasing it any earlier would
      // leak it.
      if (buf == nullptr) return Error("av_buffer_create failed");
      std::uint8_t* base = owner.release()->data();  // the buffer owns it now
      frame->buf[0] = buf;
      frame->data[0] = base;
      // The interleaved chroma follows the luma directly: at 1920 × 1080 it starts at byte
      // 2,073,600.
      frame->data[1] = base + w * h;
      frame->linesize[0] = static_cast<int>(w);
      frame->linesize[1] = static_cast<int>(pitch);
      return frame;
    }

    // Needs the format and size set above. The line sizes it picks may be wider than the picture,
    // so rows are copied one at a time.
    const int rc = av_frame_get_buffer(frame.get(), 0);
    if (rc < 0) return libav::av_error("av_frame_get_buffer", rc);
    for (std::size_t y = 0; y < static_cast<std::size_t>(frame->height); ++y) {
      // A 5 × 3 picture is coded as 6 × 4: its rows are read as 0, 1, 2, 2, and column 5 repeats
      // column 4.
      const std::uint8_t* src = nv12.data() + std::min(y, h - 1) * w;
      std::uint8_t* dst = frame->data[0] + y * static_cast<std::size_t>(frame->linesize[0]);
      std::memcpy(dst, src, w);
      if (static_cast<int>(w) < frame->width) dst[w] = src[w - 1];
    }
    const std::uint8_t* chroma = nv12.data() + w * h;
    // The chroma needs no padding, as its blocks already cover the odd edge: the 5 × 3 picture has
    // 4 / 2 = 2 chroma rows.
    for (std::size_t m = 0; m < static_cast<std::size_t>(frame->height) / 2; ++m) {
      std::memcpy(frame->data[1] + m * static_cast<std::size_t>(frame->linesize[1]),
                  chroma + m * pitch, pitch);
    }
    return frame;
  }

  H264OutputType out_type_;
  bool out_type_set_ = false;
  bool low_latency_ = false;
  bool keyframe_pending_ = false;
  // Null until `open` has fully succeeded.
  libav::CodecContextPtr ctx_;
  libav::PacketPtr packet_;
};

}  // namespace

Result<std::unique_ptr<EncoderTransform>> make_h264_encoder_transform() {
  // Checked here so that a missing libx264 shows up when the transform is made, not later when the
  // input type is set.
  if (avcodec_find_encoder_by_name("libx264") == nullptr) {
    return Error("libx264 encoder not available");
  }
  return std::unique_ptr<EncoderTransform>(std::make_unique<X264EncoderTransform>());
}

}  // namespace vesk
