#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hwvideo/src/encode/simd_path.h"

namespace vesk {

// Bytes `nv12_to_rgba` reads: luma rows of `stride` bytes, then chroma rows
// of `stride` bytes, up to the last V byte of the last chroma row. 0 when
// `stride` is narrower than a row (width, or width + 1 for odd widths).
std::size_t nv12_bytes_needed(std::uint32_t width, std::uint32_t height, std::uint32_t stride);

// BT.601 studio-swing conversion in single precision with truncation; rows
// top to bottom, pixels R, G, B, A with A = 255. Returns an empty vector when
// `nv12` is shorter than `nv12_bytes_needed` (or that is 0).
std::vector<std::uint8_t> nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t stride);

// The same into `rgba` (at least width × height × 4 bytes) with a chosen
// path, which must be supported. Returns false, writing nothing, when a buffer
// is short.
bool nv12_to_rgba_into(std::span<const std::uint8_t> nv12, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride, std::span<std::uint8_t> rgba,
                       SimdPath path);

}  // namespace vesk
