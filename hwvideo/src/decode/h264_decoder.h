#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "hwvideo/src/decode/picture_bound.h"

namespace vesk {

// One decoded picture: `width` × `height` RGBA pixels (A = 255), rows top to
// bottom. The size is the coded size of the stream when the picture came out.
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
  virtual ~H264Decoder() = default;

  // One access unit in; the pictures it gave out, in order (possibly none).
  // An error spoils this access unit only: the decoder goes on with the next.
  virtual Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) = 0;
};

// The outermost text of a decode refused for its picture size.
inline constexpr const char* PICTURE_REFUSED = "izin verilenden büyük görüntü reddedildi";

// libavcodec's H.264 decoder with slice threads, for a stream that starts at
// `width` × `height` (neither 0). An access unit whose SPS announces a
// picture beyond `bound`, of a format other than 4:2:0 at 8 bits, with more
// than MAX_REF_FRAMES references, or that cannot be read, is refused before
// decoding.
Result<std::unique_ptr<H264Decoder>> create_h264_decoder(std::uint32_t width, std::uint32_t height,
                                                         PictureBound bound = PictureBound::largest());

}  // namespace vesk
