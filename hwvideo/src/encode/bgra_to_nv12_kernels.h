#pragma once

#include <cstddef>
#include <cstdint>

// Vector kernels of `bgra_to_nv12`, one set per instruction set. Each converts
// a leading run of whole vectors and returns how many pixels (luma) or 2 × 2
// blocks (chroma) it did; the caller finishes the rest with the scalar code.
// Kept free of inline library code so nothing compiled for a wider
// instruction set leaks into shared code.
namespace vesk::nv12_kernels {

std::size_t luma_row_sse41(const std::uint8_t* bgra, std::uint8_t* y, std::size_t pixels);
std::size_t chroma_row_sse41(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv,
                             std::size_t blocks);
std::size_t luma_row_avx2(const std::uint8_t* bgra, std::uint8_t* y, std::size_t pixels);
std::size_t chroma_row_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv,
                            std::size_t blocks);
std::size_t luma_row_avx512(const std::uint8_t* bgra, std::uint8_t* y, std::size_t pixels);
std::size_t chroma_row_avx512(const std::uint8_t* top, const std::uint8_t* bottom,
                              std::uint8_t* uv, std::size_t blocks);

}  // namespace vesk::nv12_kernels
