#pragma once

#include <cstddef>
#include <cstdint>

// Vector kernels of `nv12_to_rgba`, one per instruction set. Each converts a
// leading run of whole vectors of one row (an even count of pixels) and
// returns how many pixels it did; the caller finishes the rest with the scalar
// code. Kept free of inline library code so nothing compiled for a wider
// instruction set leaks into shared code.
namespace vesk::rgba_kernels {

std::size_t row_sse41(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba,
                      std::size_t pixels);
std::size_t row_avx2(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba,
                     std::size_t pixels);
std::size_t row_avx512(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba,
                       std::size_t pixels);

}  // namespace vesk::rgba_kernels
