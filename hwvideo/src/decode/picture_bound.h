#pragma once

// How large a picture a viewer lets a host's stream make it decode. The size
// comes from the stream's SPS, so it is read and held against the bound
// before any byte reaches the decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk {

// Largest side any picture may have, whatever a host announces.
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 8192;

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// What one access unit's SPS NAL units announce.
struct AnnouncedSize {
  bool unreadable = false;            // an SPS that could not be read
  std::optional<PictureSize> largest;  // coded size, per side the largest; none without SPS
};

// Reads every SPS (NAL type 7) of an Annex B access unit.
AnnouncedSize announced_size(std::span<const std::uint8_t> access_unit);

// The coded size an SPS NAL unit (header byte included, emulation prevention
// still in) announces; none when it cannot be read.
std::optional<PictureSize> sps_coded_size(std::span<const std::uint8_t> nal);

class PictureBound {
 public:
  // A bound for a host showing a monitor of `width` × `height`: each side
  // rounded up to whole macroblocks (the stream's coded size), at most
  // MAX_PICTURE_SIDE. A side of 0 (no monitor announced) means the largest.
  static PictureBound for_monitor(std::uint32_t width, std::uint32_t height);
  static PictureBound largest() { return for_monitor(0, 0); }

  std::uint32_t max_width() const { return max_width_; }
  std::uint32_t max_height() const { return max_height_; }
  bool admits(PictureSize size) const { return size.width <= max_width_ && size.height <= max_height_; }

  // Why an access unit may not be decoded, or none when it may: an SPS
  // beyond the bound or one that cannot be read.
  std::optional<std::string> refusal(std::span<const std::uint8_t> access_unit) const;
  std::optional<std::string> refusal(const AnnouncedSize& announced) const;

 private:
  PictureBound(std::uint32_t w, std::uint32_t h) : max_width_(w), max_height_(h) {}
  std::uint32_t max_width_;
  std::uint32_t max_height_;
};

}  // namespace vesk
