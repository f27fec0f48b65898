// The viewer's SPS reader on arbitrary bytes, as one NAL unit and as an
// access unit: whatever it reads lies within the standard's ranges, and what
// the largest bound admits is a picture the decoder is allowed to make.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "hwvideo/src/decode/picture_bound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (const auto sps = vesk::read_sps(in)) {
    if (sps->chroma_format_idc > 3 || sps->bit_depth_luma < 8 || sps->bit_depth_luma > 14 ||
        sps->bit_depth_chroma < 8 || sps->bit_depth_chroma > 14 || sps->max_num_ref_frames > 16)
      std::abort();
    if (sps->coded.width == 0 || sps->coded.height == 0 || sps->coded.width % 16 != 0 || sps->coded.height % 16 != 0)
      std::abort();
    const bool plain = sps->chroma_format_idc == 1 && sps->bit_depth_luma == 8 && sps->bit_depth_chroma == 8 &&
                       sps->max_num_ref_frames <= vesk::MAX_REF_FRAMES;
    if (plain == vesk::unsupported_format(*sps).has_value()) std::abort();
  }

  const vesk::AnnouncedSize announced = vesk::announced_size(in);
  const vesk::PictureBound bound = vesk::PictureBound::largest();
  if (!bound.refusal(announced) && announced.largest) {
    const vesk::PictureSize s = *announced.largest;
    if (s.width > vesk::MAX_PICTURE_SIDE || s.height > vesk::MAX_PICTURE_SIDE ||
        std::uint64_t{s.width} * s.height > vesk::MAX_PICTURE_AREA)
      std::abort();
  }
  return 0;
}
