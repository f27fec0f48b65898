#include "hwvideo/src/decode/picture_bound.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vesk {
namespace {

constexpr std::uint8_t NAL_SPS = 7;

// Reads an RBSP (emulation prevention bytes taken out) bit by bit; reading
// past its end sets `failed` and gives zeros.
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> rbsp) : rbsp_(std::move(rbsp)) {}

  bool failed() const { return failed_; }

  std::uint32_t bit() {
    if (pos_ >= rbsp_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Exp-Golomb, unsigned: values above 2^31 are no SPS of ours to read.
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
    if (value > INT32_MAX) failed_ = true;
    return static_cast<std::uint32_t>(value);
  }
  std::int32_t se() {
    const std::uint32_t k = ue();
    return (k & 1u) != 0 ? static_cast<std::int32_t>((k + 1) / 2) : -static_cast<std::int32_t>(k / 2);
  }

 private:
  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t b : payload) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

bool has_chroma_fields(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100: case 110: case 122: case 244: case 44: case 83:
    case 86: case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

void skip_scaling_list(BitReader& r, int size) {
  std::int32_t last = 8;
  std::int32_t next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    if (next != 0) next = (last + r.se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

std::uint32_t round_to_macroblocks(std::uint32_t side) { return (side + 15) / 16 * 16; }

}  // namespace

std::optional<PictureSize> sps_coded_size(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != NAL_SPS) return std::nullopt;
  BitReader r(unescape(nal.subspan(1)));
  const std::uint32_t profile_idc = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue();      // seq_parameter_set_id
  if (has_chroma_fields(profile_idc)) {
    const std::uint32_t chroma_format_idc = r.ue();
    if (chroma_format_idc == 3) r.bit();  // separate_colour_plane_flag
    r.ue();                               // bit depths
    r.ue();
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit() != 0) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.bit();
    r.se();
    r.se();
    const std::uint32_t cycle = r.ue();
    if (cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  r.ue();   // max_num_ref_frames
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  const std::uint64_t width_mbs = std::uint64_t{r.ue()} + 1;
  const std::uint64_t height_units = std::uint64_t{r.ue()} + 1;
  const std::uint64_t frame_mbs_only = r.bit();
  if (r.failed()) return std::nullopt;
  const std::uint64_t width = width_mbs * 16;
  const std::uint64_t height = height_units * 16 * (2 - frame_mbs_only);
  if (width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  return PictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

AnnouncedSize announced_size(std::span<const std::uint8_t> au) {
  AnnouncedSize out;
  // NAL units start after each 00 00 01 and run to the next start code.
  std::size_t i = 0;
  std::optional<std::size_t> start;
  auto take = [&](std::size_t end) {
    if (!start || *start >= end || (au[*start] & 0x1F) != NAL_SPS) return;
    const auto size = sps_coded_size(au.subspan(*start, end - *start));
    if (!size) {
      out.unreadable = true;
      return;
    }
    PictureSize& largest = out.largest.emplace(out.largest.value_or(PictureSize{}));
    largest.width = std::max(largest.width, size->width);
    largest.height = std::max(largest.height, size->height);
  };
  while (i + 2 < au.size()) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      take(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  take(au.size());
  return out;
}

PictureBound PictureBound::for_monitor(std::uint32_t width, std::uint32_t height) {
  auto side = [](std::uint32_t s) {
    return s == 0 ? MAX_PICTURE_SIDE : std::min(round_to_macroblocks(s), MAX_PICTURE_SIDE);
  };
  return PictureBound(side(width), side(height));
}

std::optional<std::string> PictureBound::refusal(std::span<const std::uint8_t> access_unit) const {
  return refusal(announced_size(access_unit));
}

std::optional<std::string> PictureBound::refusal(const AnnouncedSize& announced) const {
  if (announced.unreadable) return std::string("okunamayan SPS");
  if (announced.largest && !admits(*announced.largest)) {
    return fmt::format("görüntü {}×{}, en çok {}×{}", announced.largest->width, announced.largest->height,
                       max_width_, max_height_);
  }
  return std::nullopt;
}

}  // namespace vesk
