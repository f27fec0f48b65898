/*
 * Finds the SPS units in an H.264 access unit and decides whether the pictures they announce may
 * be decoded. PictureBound::refusal calls announced_size, which splits the stream at start codes
 * and hands each SPS to read_sps. There the escape bytes are removed and a BitReader walks the
 * fields in stream order, so a field skipped or read twice would shift all later ones.
 * unsupported_format then judges the format, and the largest announced size is held against the
 * bound's sides and area.
 */
#include "hwvideo/src/decode/picture_bound.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace vesk {
namespace {

constexpr std::uint8_t NAL_SPS = 7;

// Reads an RBSP (emulation prevention bytes taken out) bit by bit. Reading
// past its end, or an Exp-Golomb value outside the range its caller allows,
// fails the reader: from then on every read gives 0, so no out-of-range value
// reaches the arithmetic behind it.
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> rbsp) : rbsp_(std::move(rbsp)) {}

  bool failed() const { return failed_; }

  std::uint32_t bit() {
    if (failed_) return 0;
    // The bound is counted in bits. Bits are taken from the highest of each byte down.
    if (pos_ >= rbsp_.size() * 8) return fail();
    const std::uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    ++pos_;
    return b;
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    // If the data ends midway, the remaining bits come back as 0 and the value is meaningless, so
    // callers must look at failed() before trusting it.
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  // Exp-Golomb, unsigned, at most `max`.
  std::uint32_t ue(std::uint32_t max) {
    const std::uint64_t code = code_num();
    if (failed_ || code > max) return fail();
    return static_cast<std::uint32_t>(code);
  }
  // Exp-Golomb, signed, within [min, max].
  std::int32_t se(std::int32_t min, std::int32_t max) {
    const std::uint64_t code = code_num();
    // Odd codes are positive and even ones negative or zero: 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
    // Codes stay below 2^32, so the 64-bit arithmetic cannot overflow, and the range check comes
    // before the narrowing cast.
    const std::int64_t value = (code & 1u) != 0 ? static_cast<std::int64_t>((code + 1) / 2)
                                                : -static_cast<std::int64_t>(code / 2);
    if (failed_ || value < min || value > max) return static_cast<std::int32_t>(fail());
    return static_cast<std::int32_t>(value);
  }

 private:
  std::uint32_t fail() {
    failed_ = true;
    return 0;
  }
  // The code number, at most 2^32 - 2 as the standard allows.
  std::uint64_t code_num() {
    int zeros = 0;
    // A failed bit() also returns 0, so failed_ must be tested here to end the loop at the end of
    // the data. Example: 00101 has two leading zeros, then 1, then 01, giving 4 - 1 + 1 = 4. With
    // 31 zeros the largest result is 2^32 - 2.
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) return fail();
    }
    return (std::uint64_t{1} << zeros) - 1 + bits(zeros);
  }

  std::vector<std::uint8_t> rbsp_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t b : payload) {
    // A 3 after two zeros is dropped and the count restarts, so 00 00 03 01 becomes 00 00 01. Left
    // in, these bytes would shift every field behind them.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// These profiles carry chroma format, bit depths and scaling lists in the SPS. For others read_sps
// skips that block, and the SpsFacts defaults (4:2:0, 8 bits) stand.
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
  int last = 8;
  int next = 8;
  for (int j = 0; j < size && !r.failed(); ++j) {
    // The list values are thrown away, but their bits must be consumed to reach the next field.
    // Once `next` is 0 no further deltas are read: a first delta of -8 gives (8 - 8 + 256) % 256 =
    // 0 and ends the reading. Adding 256 keeps the remainder from going negative.
    if (next != 0) next = (last + r.se(-128, 127) + 256) % 256;
    last = next == 0 ? last : next;
  }
}

std::uint32_t round_to_macroblocks(std::uint32_t side) {
  return static_cast<std::uint32_t>((std::uint64_t{side} + 15) / 16 * 16);
}

// This pair spans everything a 32-zero-limited code can express, so se() rejects no readable
// offset.
constexpr std::int32_t OFFSET_MIN = -INT32_MAX;  // -(2^31 - 1)
constexpr std::int32_t OFFSET_MAX = INT32_MAX;

}  // namespace

std::optional<SpsFacts> read_sps(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != NAL_SPS) return std::nullopt;
  BitReader r(unescape(nal.subspan(1)));
  SpsFacts sps;
  const std::uint32_t profile_idc = r.bits(8);
  r.bits(16);  // constraint flags, level
  r.ue(31);    // seq_parameter_set_id
  if (has_chroma_fields(profile_idc)) {
    sps.chroma_format_idc = r.ue(3);
    if (sps.chroma_format_idc == 3) r.bit();  // separate_colour_plane_flag
    sps.bit_depth_luma = 8 + r.ue(6);
    sps.bit_depth_chroma = 8 + r.ue(6);
    r.bit();  // qpprime_y_zero_transform_bypass_flag
    if (r.bit() != 0) {
      // The first six lists have 16 entries and the rest 64; 4:4:4 has four more of the larger
      // ones.
      const int lists = sps.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        if (r.bit() != 0) skip_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue(12);  // log2_max_frame_num_minus4
  // Type 2 has no fields of its own, so neither branch below reads anything for it.
  const std::uint32_t poc_type = r.ue(2);
  if (poc_type == 0) {
    r.ue(12);  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    r.bit();
    r.se(OFFSET_MIN, OFFSET_MAX);
    r.se(OFFSET_MIN, OFFSET_MAX);
    const std::uint32_t cycle = r.ue(255);
    for (std::uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se(OFFSET_MIN, OFFSET_MAX);
  }
  sps.max_num_ref_frames = r.ue(16);
  r.bit();  // gaps_in_frame_num_value_allowed_flag
  // Widening before the + 1 keeps the largest code from wrapping to 0. The products below stay
  // within 64 bits and are checked before they are narrowed.
  const std::uint64_t width_mbs = std::uint64_t{r.ue(UINT32_MAX - 1)} + 1;
  const std::uint64_t height_units = std::uint64_t{r.ue(UINT32_MAX - 1)} + 1;
  const std::uint64_t frame_mbs_only = r.bit();
  // Failure is sticky, so this one test covers all the reads above. Nothing after frame_mbs_only
  // is read, cropping included.
  if (r.failed()) return std::nullopt;
  const std::uint64_t width = width_mbs * 16;
  // Without frame_mbs_only a height unit covers two macroblock rows: 34 units give 34 × 16 × 2 =
  // 1088 lines, as do 68 units with the flag set.
  const std::uint64_t height = height_units * 16 * (2 - frame_mbs_only);
  if (width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  sps.coded = PictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  return sps;
}

std::optional<std::string> unsupported_format(const SpsFacts& sps) {
  if (sps.chroma_format_idc != 1) return fmt::format("chroma_format_idc {}, yalnız 4:2:0", sps.chroma_format_idc);
  if (sps.bit_depth_luma != 8 || sps.bit_depth_chroma != 8) {
    return fmt::format("{}/{} bit, yalnız 8 bit", sps.bit_depth_luma, sps.bit_depth_chroma);
  }
  if (sps.max_num_ref_frames > MAX_REF_FRAMES) {
    return fmt::format("{} referans kare, en çok {}", sps.max_num_ref_frames, MAX_REF_FRAMES);
  }
  return std::nullopt;
}

AnnouncedSize announced_size(std::span<const std::uint8_t> au) {
  AnnouncedSize out;
  // NAL units start after each 00 00 01 and run to the next start code.
  std::size_t i = 0;
  std::optional<std::size_t> start;
  auto take = [&](std::size_t end) {
    // `start` is unset until the first start code, so bytes before it are ignored. The size test
    // comes before the header byte is read, which keeps an empty unit at the end from being read
    // out of range.
    if (!start || *start >= end || (au[*start] & 0x1F) != NAL_SPS) return;
    const auto sps = read_sps(au.subspan(*start, end - *start));
    if (!sps) {
      out.unreadable = true;
      return;
    }
    // The first reason found is kept; later SPS units still count towards the largest size.
    if (!out.unsupported) out.unsupported = unsupported_format(*sps);
    // value_or copies the old size before emplace replaces it, so the first SPS starts from 0 × 0
    // and later ones from the size so far. Sides grow separately: 1920 × 1088 and 1088 × 1920 give
    // 1920 × 1920.
    PictureSize& largest = out.largest.emplace(out.largest.value_or(PictureSize{}));
    largest.width = std::max(largest.width, sps->coded.width);
    largest.height = std::max(largest.height, sps->coded.height);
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
  // No start code follows the last unit, so it is taken here.
  take(au.size());
  return out;
}

// A 1920 × 1080 monitor gives 1920 × 1088 and an area of 2088960. At 8192 × 8192 the sides stand
// but the area is cut to 33177600, so not both sides can be used in full.
PictureBound PictureBound::for_monitor(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = std::min(round_to_macroblocks(width), MAX_PICTURE_SIDE);
  const std::uint32_t h = std::min(round_to_macroblocks(height), MAX_PICTURE_SIDE);
  return PictureBound(w, h, std::min(std::uint64_t{w} * h, MAX_PICTURE_AREA));
}

// Each limit is the larger of the two, taken separately. Joining 1920 × 1088 with 1088 × 1920
// allows either side up to 1920, but the area stays 2088960 and a 1920 × 1920 picture is still
// refused.
PictureBound PictureBound::covering(const PictureBound& other) const {
  return PictureBound(std::max(max_width_, other.max_width_), std::max(max_height_, other.max_height_),
                      std::max(max_area_, other.max_area_));
}

std::optional<std::string> PictureBound::refusal(std::span<const std::uint8_t> access_unit) const {
  return refusal(announced_size(access_unit));
}

std::optional<std::string> PictureBound::refusal(const AnnouncedSize& announced) const {
  // An unreadable SPS is refused first, since the other findings leave it out. An access unit
  // without any SPS sets none of the three and passes.
  if (announced.unreadable) return std::string("okunamayan SPS");
  if (announced.unsupported) return *announced.unsupported;
  if (announced.largest && !admits(*announced.largest)) {
    return fmt::format("görüntü {}×{}, en çok {}×{} ve {} piksel", announced.largest->width,
                       announced.largest->height, max_width_, max_height_, max_area_);
  }
  return std::nullopt;
}

}  // namespace vesk
