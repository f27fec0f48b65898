#pragma once

// The window icon, drawn in code: a near-black rounded square with an
// orange-to-yellow flame.

#include <cstdint>
#include <vector>

namespace vesk {

inline constexpr int ICON_SIDE = 256;

// 256 x 256 straight RGBA, row by row from the top: 262,144 bytes.
std::vector<std::uint8_t> builtin_icon();

}  // namespace vesk
