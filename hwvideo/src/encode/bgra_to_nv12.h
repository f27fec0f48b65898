#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hwvideo/src/encode/simd_path.h"

namespace vesk {

// Bytes of the NV12 picture `bgra_to_nv12` makes: a luma plane of width ×
// height, then ceil(height / 2) chroma rows of `nv12_chroma_pitch(width)` bytes
// (U at even, V at odd offsets). For even sizes that is width × height × 3 / 2.
std::size_t nv12_chroma_pitch(std::uint32_t width);
std::size_t nv12_size(std::uint32_t width, std::uint32_t height);

// BT.601 studio-swing conversion in single precision with truncation. Reads
// rows of `width` BGRA pixels (alpha ignored). An odd last column or row
// repeats its neighbour into the 2 × 2 chroma block. Returns an empty vector
// when `bgra` holds fewer than width × height × 4 bytes.
std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height);

// The same into `nv12` (at least `nv12_size` bytes) with a chosen path, which
// must be supported. Returns false, writing nothing, when a buffer is short.
bool bgra_to_nv12_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> nv12, SimdPath path);

}  // namespace vesk
