#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

// Pointer position as fractions (0..1) of the picture's width and height.
using CursorPos = std::pair<float, float>;

// One encoded picture between threads: capture thread to video sender on the
// host, datagram loop to decoder thread on the viewer.
struct EncodedFrame {
  std::vector<std::uint8_t> data;  // H.264 Annex B bytes of one picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<CursorPos> cursor;

  bool operator==(const EncodedFrame&) const = default;
};

}  // namespace vesk
