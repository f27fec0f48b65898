/*
 * Converts 16 pixels of two rows per turn. Each group of four pixels is split into 32-bit
 * channels, which feed luma for both rows and, two groups per row at a time, the 2 × 2 block means
 * for chroma. Results stay one per 32-bit lane until they are packed to bytes and stored.
 */
#include <immintrin.h>

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk::nv12_kernels {
namespace {

// B, G and R of four BGRA pixels as 32-bit integers.
struct Channels {
  __m128i b, g, r;
};

// Loads 16 unaligned bytes; masking after each shift drops the neighbouring channels and alpha.
Channels split(const std::uint8_t* p) {
  const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i mask = _mm_set1_epi32(0xFF);
  return {_mm_and_si128(px, mask), _mm_and_si128(_mm_srli_epi32(px, 8), mask),
          _mm_and_si128(_mm_srli_epi32(px, 16), mask)};
}

// Clamps before truncating, so 235.9 gives 235 and no lane exceeds a byte, which the shift in
// `chroma4` relies on.
__m128i to_int(__m128 v) {
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

__m128i luma4(const Channels& c) {
  const __m128 b = _mm_cvtepi32_ps(c.b);
  const __m128 g = _mm_cvtepi32_ps(c.g);
  const __m128 r = _mm_cvtepi32_ps(c.r);
  const __m128 rg =
      _mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(0.257f)), _mm_mul_ps(g, _mm_set1_ps(0.504f)));
  // Float sums round, so another order could change a byte and differ from the other paths. White
  // gives 255 × 0.859 + 16 = 235.045, stored as 235.
  return to_int(_mm_add_ps(_mm_add_ps(_mm_mul_ps(b, _mm_set1_ps(0.098f)), rg), _mm_set1_ps(16.0f)));
}

// Mean of one channel over four 2 × 2 blocks, from pixels 0..3 and 4..7 of
// both rows. Sums of at most 1020 are exact in any order.
__m128 block_mean(__m128i top0, __m128i bottom0, __m128i top1, __m128i bottom1) {
  // The horizontal add joins neighbouring columns and keeps the blocks in pixel order.
  const __m128i sums = _mm_hadd_epi32(_mm_add_epi32(top0, bottom0), _mm_add_epi32(top1, bottom1));
  return _mm_mul_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(0.25f));
}

// U | V << 8 of four blocks.
__m128i chroma4(const Channels& t0, const Channels& t1, const Channels& b0, const Channels& b1) {
  const __m128 b = block_mean(t0.b, b0.b, t1.b, b1.b);
  const __m128 g = block_mean(t0.g, b0.g, t1.g, b1.g);
  const __m128 r = block_mean(t0.r, b0.r, t1.r, b1.r);
  const __m128 k128 = _mm_set1_ps(128.0f);
  const __m128 u_gr =
      _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.291f), g), _mm_mul_ps(_mm_set1_ps(-0.148f), r));
  const __m128 u = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.439f), b), u_gr), k128);
  const __m128 v_gr =
      _mm_add_ps(_mm_mul_ps(_mm_set1_ps(-0.368f), g), _mm_mul_ps(_mm_set1_ps(0.439f), r));
  const __m128 v = _mm_add_ps(_mm_sub_ps(v_gr, _mm_mul_ps(_mm_set1_ps(0.071f), b)), k128);
  return _mm_or_si128(to_int(u), _mm_slli_epi32(to_int(v), 8));
}

__m128i luma16(const Channels* c) {
  return _mm_packus_epi16(_mm_packus_epi32(luma4(c[0]), luma4(c[1])),
                          _mm_packus_epi32(luma4(c[2]), luma4(c[3])));
}

}  // namespace

std::size_t row_pair_sse41(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                           std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t pixels) {
  std::size_t x = 0;
  // With 37 pixels this runs at 0 and 16 and returns 32.
  for (; x + 16 <= pixels; x += 16) {
    Channels t[4], b[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = split(top + (x + 4 * i) * 4);
      b[i] = split(bottom + (x + 4 * i) * 4);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16(t));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16(b));
    const __m128i lo = chroma4(t[0], t[1], b[0], b[1]);
    const __m128i hi = chroma4(t[2], t[3], b[2], b[3]);
    // Eight U, V pairs take 16 bytes, so chroma advances by `x` just like luma.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi32(lo, hi));
  }
  return x;
}

}  // namespace vesk::nv12_kernels
