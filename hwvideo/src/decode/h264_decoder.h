#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "hwvideo/src/decode/decoder_transform.h"

namespace vesk {

// One decoded picture: `width` × `height` RGBA pixels (A = 255), rows top to
// bottom. The size is the decoder's output size when the picture came out.
struct DecodedFrame {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Decodes H.264 access units (Annex B) to RGBA pictures. Made, used and
// released on one thread (the viewer's decoder thread); follows size changes
// of the stream without being made anew.
class H264Decoder {
 public:
  using TransformFactory = std::function<Result<std::unique_ptr<DecoderTransform>>()>;

  static Result<H264Decoder> create(std::uint32_t width, std::uint32_t height);
  // The same over a transform of the caller's choice.
  static Result<H264Decoder> create(const TransformFactory& make_transform, std::uint32_t width,
                                    std::uint32_t height);

  H264Decoder(H264Decoder&&) noexcept = default;
  H264Decoder& operator=(H264Decoder&&) noexcept = default;
  ~H264Decoder() = default;

  // One access unit in; the pictures it gave out, in order (possibly none).
  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride() const { return stride_; }

 private:
  H264Decoder() = default;
  Status negotiate_output_type();
  Result<std::vector<DecodedFrame>> drain_decoder();

  std::unique_ptr<DecoderTransform> transform_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stride_ = 0;
  std::uint32_t out_buf_size_ = 0;
  bool out_type_set_ = false;
  bool provides_samples_ = false;
};

}  // namespace vesk
