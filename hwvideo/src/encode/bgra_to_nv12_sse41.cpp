#include <immintrin.h>

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk::nv12_kernels {
namespace {

// Channel at `shift` of four BGRA pixels, as integers.
__m128i channel(__m128i px, int shift) {
  return _mm_and_si128(_mm_srli_epi32(px, shift), _mm_set1_epi32(0xFF));
}

__m128i to_int(__m128 v) {
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

__m128i luma4(__m128i px) {
  const __m128 b = _mm_cvtepi32_ps(channel(px, 0));
  const __m128 g = _mm_cvtepi32_ps(channel(px, 8));
  const __m128 r = _mm_cvtepi32_ps(channel(px, 16));
  const __m128 rg = _mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(0.257f)), _mm_mul_ps(g, _mm_set1_ps(0.504f)));
  const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(b, _mm_set1_ps(0.098f)), rg), _mm_set1_ps(16.0f));
  return to_int(y);
}

// Mean of channel `shift` over four 2 × 2 blocks: pixels 0..7 of both rows.
__m128 block_mean(__m128i t0, __m128i t1, __m128i b0, __m128i b1, int shift) {
  const __m128i s0 = _mm_add_epi32(channel(t0, shift), channel(b0, shift));
  const __m128i s1 = _mm_add_epi32(channel(t1, shift), channel(b1, shift));
  // Sums of at most 1020 are exact in any order.
  return _mm_mul_ps(_mm_cvtepi32_ps(_mm_hadd_epi32(s0, s1)), _mm_set1_ps(0.25f));
}

// U | V << 8 of four blocks.
__m128i chroma4(const std::uint8_t* top, const std::uint8_t* bottom) {
  const __m128i t0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m128i t1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 16));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 16));
  const __m128 b = block_mean(t0, t1, b0, b1, 0);
  const __m128 g = block_mean(t0, t1, b0, b1, 8);
  const __m128 r = block_mean(t0, t1, b0, b1, 16);
  const __m128 k128 = _mm_set1_ps(128.0f);
  const __m128 u_gr = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.291f), g), _mm_mul_ps(_mm_set1_ps(-0.148f), r));
  const __m128 u = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.439f), b), u_gr), k128);
  const __m128 v_gr = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.368f), g), _mm_mul_ps(_mm_set1_ps(0.439f), r));
  const __m128 v = _mm_add_ps(_mm_sub_ps(v_gr, _mm_mul_ps(_mm_set1_ps(0.071f), b)), k128);
  return _mm_or_si128(to_int(u), _mm_slli_epi32(to_int(v), 8));
}

}  // namespace

std::size_t luma_row_sse41(const std::uint8_t* bgra, std::uint8_t* y, std::size_t pixels) {
  std::size_t x = 0;
  for (; x + 16 <= pixels; x += 16) {
    const std::uint8_t* p = bgra + x * 4;
    const __m128i y0 = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    const __m128i y1 = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    const __m128i y2 = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    const __m128i y3 = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    const __m128i packed = _mm_packus_epi16(_mm_packus_epi32(y0, y1), _mm_packus_epi32(y2, y3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), packed);
  }
  return x;
}

std::size_t chroma_row_sse41(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv,
                             std::size_t blocks) {
  std::size_t k = 0;
  for (; k + 8 <= blocks; k += 8) {
    const __m128i lo = chroma4(top + k * 8, bottom + k * 8);
    const __m128i hi = chroma4(top + k * 8 + 32, bottom + k * 8 + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + k * 2), _mm_packus_epi32(lo, hi));
  }
  return k;
}

}  // namespace vesk::nv12_kernels
