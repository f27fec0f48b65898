#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "hwvideo/src/encode/bgra_to_nv12.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "hwvideo/src/encode/libav_handles.h"

extern "C" {
#include <libavutil/buffer.h>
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

struct BufferPoolDeleter {
  void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;

// Caps the rate and sizes the VBV buffer so that x264 keeps each second near
// `bits_per_second`; x264 picks changed values up at its next picture.
void apply_rate(AVCodecContext& ctx, std::uint32_t bits_per_second, std::uint32_t fps) {
  ctx.bit_rate = bits_per_second;
  ctx.rc_max_rate = bits_per_second;
  const std::int64_t buffer = std::int64_t{bits_per_second} * VBV_BUFFER_FRAMES / fps;
  ctx.rc_buffer_size = static_cast<int>(std::min<std::int64_t>(buffer, INT32_MAX));
}

class X264Encoder final : public H264Encoder {
 public:
  static Result<std::unique_ptr<X264Encoder>> open(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t fps, std::uint32_t bitrate) {
    if (width == 0 || height == 0)
      return Error("size " + std::to_string(width) + "x" + std::to_string(height));
    if (fps == 0) return Error("fps 0");
    if (bitrate == 0) return Error("bit rate 0");
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return Error("avcodec_find_encoder_by_name: libx264 not available");
    libav::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return Error("avcodec_alloc_context3 failed");
    // x264 wants even sizes for 4:2:0; an odd picture is coded one pixel larger.
    ctx->width = static_cast<int>((width + 1) & ~1u);
    ctx->height = static_cast<int>((height + 1) & ~1u);
    ctx->pix_fmt = AV_PIX_FMT_NV12;
    ctx->time_base = AVRational{1, static_cast<int>(fps)};
    ctx->framerate = AVRational{static_cast<int>(fps), 1};
    ctx->gop_size = KEYINT_INFINITE;
    ctx->max_b_frames = 0;
    ctx->thread_count = ENCODER_THREADS;
    ctx->sample_aspect_ratio = AVRational{1, 1};
    ctx->field_order = AV_FIELD_PROGRESSIVE;
    apply_rate(*ctx, bitrate, fps);
    // No global header: every keyframe carries SPS/PPS in-band.
    ctx->flags &= ~AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set_int(ctx->priv_data, "forced-idr", 1, 0);
    // Errors only: x264's banner, closing statistics and the harmless warning
    // a lowered rate gives between its two reconfigure steps would otherwise
    // land in the program's console.
    av_opt_set(ctx->priv_data, "x264-params", "log=0", 0);
    if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
      return libav::av_error("avcodec_open2", rc);
    libav::PacketPtr packet(av_packet_alloc());
    if (!packet) return Error("av_packet_alloc failed");
    // x264 copies each picture in, so a few pooled NV12 buffers serve the stream.
    BufferPoolPtr pool(av_buffer_pool_init(static_cast<int>(nv12_size(width, height)), nullptr));
    if (!pool) return Error("av_buffer_pool_init failed");
    return std::unique_ptr<X264Encoder>(
        new X264Encoder(std::move(ctx), std::move(packet), std::move(pool), width, height, fps));
  }

  Status set_bitrate(std::uint32_t bitrate) override {
    if (bitrate == 0) return Error("bit rate 0").context("set_bitrate");
    apply_rate(*ctx_, bitrate, fps_);
    return ok_status();
  }

  Status force_keyframe() override {
    keyframe_pending_ = true;
    return ok_status();
  }

  Result<std::vector<std::vector<std::uint8_t>>> encode(
      std::span<const std::uint8_t> bgra) override {
    if (bgra.size() < std::size_t{width_} * height_ * 4)
      return Error("BGRA girişi kodlayıcının boyutundan kısa");
    VESK_TRY_ASSIGN(libav::FramePtr frame, make_frame(bgra));
    frame->pts = static_cast<std::int64_t>(frame_index_++);
    if (keyframe_pending_) {
      frame->pict_type = AV_PICTURE_TYPE_I;
      keyframe_pending_ = false;
    }
    if (const int rc = avcodec_send_frame(ctx_.get(), frame.get()); rc < 0) {
      return libav::av_error("avcodec_send_frame", rc);
    }
    std::vector<std::vector<std::uint8_t>> packets;
    for (;;) {
      const int rc = avcodec_receive_packet(ctx_.get(), packet_.get());
      if (rc == AVERROR(EAGAIN)) return packets;
      if (rc < 0) return libav::av_error("avcodec_receive_packet", rc);
      if (packet_->size > 0) packets.emplace_back(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
    }
  }

 private:
  X264Encoder(libav::CodecContextPtr ctx, libav::PacketPtr packet, BufferPoolPtr pool,
              std::uint32_t width, std::uint32_t height, std::uint32_t fps)
      : ctx_(std::move(ctx)),
        packet_(std::move(packet)),
        pool_(std::move(pool)),
        width_(width),
        height_(height),
        fps_(fps) {}

  // The picture as NV12 in a pooled buffer when the size is even; an odd
  // picture is padded by repeating its last column and row.
  Result<libav::FramePtr> make_frame(std::span<const std::uint8_t> bgra) {
    libav::FramePtr frame(av_frame_alloc());
    if (!frame) return Error("av_frame_alloc failed");
    frame->format = AV_PIX_FMT_NV12;
    frame->width = ctx_->width;
    frame->height = ctx_->height;
    const std::size_t w = width_;
    const std::size_t h = height_;
    const std::size_t pitch = nv12_chroma_pitch(width_);
    const std::size_t size = nv12_size(width_, height_);

    if (static_cast<int>(w) == frame->width && static_cast<int>(h) == frame->height) {
      frame->buf[0] = av_buffer_pool_get(pool_.get());
      if (frame->buf[0] == nullptr) return Error("av_buffer_pool_get failed");
      std::uint8_t* base = frame->buf[0]->data;
      // Every byte is written: the size is even.
      (void)bgra_to_nv12_into(bgra, width_, height_, std::span(base, size), best_simd_path());
      frame->data[0] = base;
      frame->data[1] = base + w * h;
      frame->linesize[0] = static_cast<int>(w);
      frame->linesize[1] = static_cast<int>(pitch);
      return frame;
    }

    odd_nv12_.resize(size);
    (void)bgra_to_nv12_into(bgra, width_, height_, odd_nv12_, best_simd_path());
    if (const int rc = av_frame_get_buffer(frame.get(), 0); rc < 0)
      return libav::av_error("av_frame_get_buffer", rc);
    for (std::size_t y = 0; y < static_cast<std::size_t>(frame->height); ++y) {
      const std::uint8_t* src = odd_nv12_.data() + std::min(y, h - 1) * w;
      std::uint8_t* dst = frame->data[0] + y * static_cast<std::size_t>(frame->linesize[0]);
      std::memcpy(dst, src, w);
      if (static_cast<int>(w) < frame->width) dst[w] = src[w - 1];
    }
    const std::uint8_t* chroma = odd_nv12_.data() + w * h;
    for (std::size_t m = 0; m < static_cast<std::size_t>(frame->height) / 2; ++m) {
      std::memcpy(frame->data[1] + m * static_cast<std::size_t>(frame->linesize[1]),
                  chroma + m * pitch, pitch);
    }
    return frame;
  }

  libav::CodecContextPtr ctx_;
  libav::PacketPtr packet_;
  BufferPoolPtr pool_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
  std::uint64_t frame_index_ = 0;
  bool keyframe_pending_ = false;
  std::vector<std::uint8_t> odd_nv12_;
};

}  // namespace

Result<std::unique_ptr<H264Encoder>> create_h264_encoder(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t fps, std::uint32_t bitrate) {
  auto encoder = X264Encoder::open(width, height, fps, bitrate);
  if (!encoder) return std::move(encoder).error().context("libx264 açılamadı");
  return std::unique_ptr<H264Encoder>(std::move(encoder).value());
}

}  // namespace vesk
