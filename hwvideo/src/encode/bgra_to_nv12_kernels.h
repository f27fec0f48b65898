#pragma once

#include <cstddef>
#include <cstdint>

// Vector kernels of `bgra_to_nv12`, one per instruction set. Each converts a
// leading run of whole vectors of a pair of rows: the luma of both rows and
// the chroma of their 2 × 2 blocks, reading every pixel once. `bottom` may be
// `top` (and `y_bottom` be `y_top`) for an odd last row. Returns how many
// pixels of each row it did (even); the caller finishes the rest with the
// scalar code. Kept free of inline library code so nothing compiled for a
// wider instruction set leaks into shared code.
namespace vesk::nv12_kernels {

using RowPairKernel = std::size_t (*)(const std::uint8_t* top, const std::uint8_t* bottom,
                                      std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv,
                                      std::size_t pixels);

std::size_t row_pair_sse41(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                           std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t pixels);
std::size_t row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                          std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t pixels);
std::size_t row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom,
                            std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv,
                            std::size_t pixels);

}  // namespace vesk::nv12_kernels
