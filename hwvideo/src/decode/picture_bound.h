#pragma once

// How much picture a viewer lets a host's stream make it decode. Size,
// sampling and reference count come from the stream's SPS, so they are read
// and held against the bound before any byte reaches the decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk {

// Largest side any picture may have, whatever a host announces.
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 8192;
// Largest area any picture may have: an 8K UHD monitor. Each picture costs
// about 1.5 bytes per pixel in the decoder and 4 more as RGBA.
inline constexpr std::uint64_t MAX_PICTURE_AREA = std::uint64_t{7680} * 4320;
// Most reference frames a stream may keep; each is a whole picture held in
// the decoder. Our encoder uses one.
inline constexpr std::uint32_t MAX_REF_FRAMES = 4;
// The monitor assumed for a host that announces none.
inline constexpr std::uint32_t UNANNOUNCED_MONITOR_WIDTH = 1920;
inline constexpr std::uint32_t UNANNOUNCED_MONITOR_HEIGHT = 1080;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// What one SPS NAL unit tells about the pictures that follow it.
struct SpsFacts {
  PictureSize coded;                    // whole macroblocks, cropping left out
  std::uint32_t chroma_format_idc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::uint32_t bit_depth_luma = 8;
  std::uint32_t bit_depth_chroma = 8;
  std::uint32_t max_num_ref_frames = 0;
  bool operator==(const SpsFacts&) const = default;
};

// Reads an SPS NAL unit (header byte included, emulation prevention still
// in). None when it is cut short or holds a value outside the standard's
// range for its field.
std::optional<SpsFacts> read_sps(std::span<const std::uint8_t> nal);

// Why pictures of this SPS are not decoded here (only 4:2:0 at 8 bits with at
// most MAX_REF_FRAMES references are), or none.
std::optional<std::string> unsupported_format(const SpsFacts& sps);

// What one access unit's SPS NAL units announce.
struct AnnouncedSize {
  bool unreadable = false;                // an SPS that could not be read
  std::optional<std::string> unsupported;  // an SPS of a format not decoded here: why
  std::optional<PictureSize> largest;      // coded size, per side the largest; none without SPS
};

// Reads every SPS (NAL type 7) of an Annex B access unit.
AnnouncedSize announced_size(std::span<const std::uint8_t> access_unit);

class PictureBound {
 public:
  // A bound for a host showing a monitor of `width` × `height`: each side
  // rounded up to whole macroblocks (the stream's coded size), at most
  // MAX_PICTURE_SIDE, and the area at most MAX_PICTURE_AREA.
  static PictureBound for_monitor(std::uint32_t width, std::uint32_t height);
  // For a host that announced no monitor: a modest one.
  static PictureBound unannounced() {
    return for_monitor(UNANNOUNCED_MONITOR_WIDTH, UNANNOUNCED_MONITOR_HEIGHT);
  }
  // What no host gets past.
  static PictureBound largest() { return for_monitor(MAX_PICTURE_SIDE, MAX_PICTURE_SIDE); }

  // Admits at least what either bound admits, and nothing beyond the largest.
  PictureBound covering(const PictureBound& other) const;

  std::uint32_t max_width() const { return max_width_; }
  std::uint32_t max_height() const { return max_height_; }
  std::uint64_t max_area() const { return max_area_; }
  bool admits(PictureSize size) const {
    return size.width <= max_width_ && size.height <= max_height_ &&
           std::uint64_t{size.width} * size.height <= max_area_;
  }

  // Why an access unit may not be decoded, or none when it may: an SPS
  // beyond the bound, of a format not decoded here, or one that cannot be read.
  std::optional<std::string> refusal(std::span<const std::uint8_t> access_unit) const;
  std::optional<std::string> refusal(const AnnouncedSize& announced) const;

  bool operator==(const PictureBound&) const = default;

 private:
  PictureBound(std::uint32_t w, std::uint32_t h, std::uint64_t area)
      : max_width_(w), max_height_(h), max_area_(area) {}
  std::uint32_t max_width_;
  std::uint32_t max_height_;
  std::uint64_t max_area_;
};

}  // namespace vesk
