#include <cstring>
#include <string>
#include <utility>

#include "hwvideo/src/decode/h264_decoder.h"
#include "hwvideo/src/decode/nv12_to_rgba.h"
#include "hwvideo/src/decode/picture_bound.h"
#include "hwvideo/src/encode/libav_handles.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace vesk {
namespace {

// Slice threads only: frame threads would hold pictures back by several frames.
constexpr int DECODER_THREADS = 4;

// Row pitch of the NV12 pictures the colour conversion reads: whole U/V pairs
// (an odd last column still has its V byte), rounded up to 32 bytes.
std::uint32_t nv12_stride(std::uint32_t width) { return (((width + 1) & ~1u) + 31) & ~31u; }

class LibavH264Decoder final : public H264Decoder {
 public:
  static Result<std::unique_ptr<LibavH264Decoder>> open(std::uint32_t width, std::uint32_t height,
                                                         PictureBound bound) {
    if (width == 0 || height == 0)
      return Error("size " + std::to_string(width) + "x" + std::to_string(height));
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return Error("avcodec_find_decoder: H.264 not available");
    libav::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return Error("avcodec_alloc_context3 failed");
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = DECODER_THREADS;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Behind the SPS check below: libavcodec refuses larger pictures before
    // it allocates for them.
    ctx->max_pixels = static_cast<std::int64_t>(bound.max_area());
    if (const int rc = avcodec_open2(ctx.get(), codec, nullptr); rc < 0)
      return libav::av_error("avcodec_open2", rc);
    libav::PacketPtr packet(av_packet_alloc());
    libav::FramePtr frame(av_frame_alloc());
    if (!packet || !frame) return Error("av_packet_alloc/av_frame_alloc failed");
    return std::unique_ptr<LibavH264Decoder>(
        new LibavH264Decoder(std::move(ctx), std::move(packet), std::move(frame), bound));
  }

  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) override {
    if (access_unit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      return Error("access unit too large");
    }
    // The picture size is the stream's to choose: held against the bound
    // before libavcodec allocates anything for it.
    if (auto why = bound_.refusal(access_unit)) return Error(*why).context(PICTURE_REFUSED);
    const int size = static_cast<int>(access_unit.size());
    if (const int rc = av_new_packet(packet_.get(), size); rc < 0)
      return libav::av_error("av_new_packet", rc);
    if (size > 0) std::memcpy(packet_->data, access_unit.data(), access_unit.size());
    const int sent = avcodec_send_packet(ctx_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // Refused input is dropped, not queued: the viewer's keyframe request
    // recovers from the gap.
    if (sent < 0 && sent != AVERROR(EAGAIN)) return libav::av_error("avcodec_send_packet", sent);

    std::vector<DecodedFrame> pictures;
    for (;;) {
      const int rc = avcodec_receive_frame(ctx_.get(), frame_.get());
      if (rc == AVERROR(EAGAIN)) return pictures;
      if (rc < 0) return libav::av_error("avcodec_receive_frame", rc);
      auto picture = to_rgba(*frame_);
      av_frame_unref(frame_.get());
      if (!picture) return std::move(picture).error();
      pictures.push_back(std::move(picture).value());
    }
  }

 private:
  LibavH264Decoder(libav::CodecContextPtr ctx, libav::PacketPtr packet, libav::FramePtr frame,
                   PictureBound bound)
      : ctx_(std::move(ctx)), packet_(std::move(packet)), frame_(std::move(frame)), bound_(bound) {}

  // Planar 4:2:0 to NV12 at `nv12_stride` (luma rows as they are, U and V
  // interleaved), then to RGBA.
  Result<DecodedFrame> to_rgba(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
      const char* name = av_get_pix_fmt_name(format);
      return Error(std::string("decoded pixel format ") + (name != nullptr ? name : "?") +
                   " is not 4:2:0");
    }
    const auto width = static_cast<std::uint32_t>(frame.width);
    const auto height = static_cast<std::uint32_t>(frame.height);
    const std::size_t w = width;
    const std::size_t h = height;
    const std::size_t stride = nv12_stride(width);
    const std::size_t chroma_w = (w + 1) / 2;
    const std::size_t chroma_h = (h + 1) / 2;
    nv12_.resize(stride * (h + chroma_h));
    std::uint8_t* luma = nv12_.data();
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(luma + y * stride,
                  frame.data[0] + y * static_cast<std::size_t>(frame.linesize[0]), w);
    }
    std::uint8_t* chroma = luma + stride * h;
    for (std::size_t m = 0; m < chroma_h; ++m) {
      const std::uint8_t* u = frame.data[1] + m * static_cast<std::size_t>(frame.linesize[1]);
      const std::uint8_t* v = frame.data[2] + m * static_cast<std::size_t>(frame.linesize[2]);
      std::uint8_t* out = chroma + m * stride;
      for (std::size_t k = 0; k < chroma_w; ++k) {
        out[2 * k] = u[k];
        out[2 * k + 1] = v[k];
      }
    }
    return DecodedFrame{nv12_to_rgba(nv12_, width, height, static_cast<std::uint32_t>(stride)),
                        width, height};
  }

  libav::CodecContextPtr ctx_;
  libav::PacketPtr packet_;
  libav::FramePtr frame_;
  PictureBound bound_;
  // Reused from picture to picture.
  std::vector<std::uint8_t> nv12_;
};

}  // namespace

Result<std::unique_ptr<H264Decoder>> create_h264_decoder(std::uint32_t width, std::uint32_t height,
                                                         PictureBound bound) {
  auto decoder = LibavH264Decoder::open(width, height, bound);
  if (!decoder) return std::move(decoder).error().context("libavcodec H.264 çözücüsü açılamadı");
  return std::unique_ptr<H264Decoder>(std::move(decoder).value());
}

}  // namespace vesk
