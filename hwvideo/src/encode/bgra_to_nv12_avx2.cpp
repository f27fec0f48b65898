/*
 * Converts the front of a BGRA row pair to NV12 with AVX2, 32 pixels per round. row_pair_avx2
 * splits each row into four groups of eight pixels with separate channels, then uses them twice:
 * luma32 makes a luma row from one row's groups, and chroma8 averages 2 × 2 blocks over both rows.
 * The 256-bit pack and add instructions work within 128-bit halves, so results come out shuffled
 * until unlane restores them just before each store.
 */
#include <immintrin.h>

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk::nv12_kernels {
namespace {

// B, G and R of eight BGRA pixels as 32-bit integers.
struct Channels {
  __m256i b, g, r;
};

Channels split(const std::uint8_t* p) {
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i mask = _mm256_set1_epi32(0xFF);
  return {_mm256_and_si256(px, mask), _mm256_and_si256(_mm256_srli_epi32(px, 8), mask),
          _mm256_and_si256(_mm256_srli_epi32(px, 16), mask)};
}

// Clamped results fit in a byte, so chroma8 can OR V, shifted by 8, onto U without the two
// touching.
__m256i to_int(__m256 v) {
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

__m256i luma8(const Channels& c) {
  const __m256 b = _mm256_cvtepi32_ps(c.b);
  const __m256 g = _mm256_cvtepi32_ps(c.g);
  const __m256 r = _mm256_cvtepi32_ps(c.r);
  const __m256 rg = _mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(0.257f)),
                                  _mm256_mul_ps(g, _mm256_set1_ps(0.504f)));
  return to_int(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b, _mm256_set1_ps(0.098f)), rg),
                              _mm256_set1_ps(16.0f)));
}

// Mean of one channel over eight blocks, from pixels 0..7 and 8..15 of both
// rows, in block order 0 1 4 5 2 3 6 7 (hadd works within 128-bit lanes).
__m256 block_mean(__m256i top0, __m256i bottom0, __m256i top1, __m256i bottom1) {
  // The rows are added first, then neighbouring columns, so each lane holds the sum of four
  // pixels, at most 1020. Integer sums keep this exact until the single multiplication.
  const __m256i sums =
      _mm256_hadd_epi32(_mm256_add_epi32(top0, bottom0), _mm256_add_epi32(top1, bottom1));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(sums), _mm256_set1_ps(0.25f));
}

// U | V << 8 of eight blocks, in the order of `block_mean`.
__m256i chroma8(const Channels& t0, const Channels& t1, const Channels& b0, const Channels& b1) {
  const __m256 b = block_mean(t0.b, b0.b, t1.b, b1.b);
  const __m256 g = block_mean(t0.g, b0.g, t1.g, b1.g);
  const __m256 r = block_mean(t0.r, b0.r, t1.r, b1.r);
  const __m256 k128 = _mm256_set1_ps(128.0f);
  const __m256 u_gr = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.291f), g),
                                    _mm256_mul_ps(_mm256_set1_ps(-0.148f), r));
  const __m256 u =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.439f), b), u_gr), k128);
  const __m256 v_gr = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.368f), g),
                                    _mm256_mul_ps(_mm256_set1_ps(0.439f), r));
  const __m256 v =
      _mm256_add_ps(_mm256_sub_ps(v_gr, _mm256_mul_ps(_mm256_set1_ps(0.071f), b)), k128);
  return _mm256_or_si256(to_int(u), _mm256_slli_epi32(to_int(v), 8));
}

// Packing works per 128-bit lane; this puts the 32-bit groups back in order.
__m256i unlane(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

__m256i luma32(const Channels* c) {
  return unlane(_mm256_packus_epi16(_mm256_packus_epi32(luma8(c[0]), luma8(c[1])),
                                    _mm256_packus_epi32(luma8(c[2]), luma8(c[3]))));
}

}  // namespace

std::size_t row_pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                          std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t pixels) {
  std::size_t x = 0;
  // 32 pixels make 16 blocks of two chroma bytes each, so `x` is the offset into the luma rows and
  // the chroma row alike.
  for (; x + 32 <= pixels; x += 32) {
    Channels t[4], b[4];
    for (int i = 0; i < 4; ++i) {
      t[i] = split(top + (x + 8 * i) * 4);
      b[i] = split(bottom + (x + 8 * i) * 4);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + x), luma32(t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + x), luma32(b));
    const __m256i lo = chroma8(t[0], t[1], b[0], b[1]);
    const __m256i hi = chroma8(t[2], t[3], b[2], b[3]);
    // The pack leaves the block pairs as 0-1, 4-5, 8-9, 12-13, 2-3, 6-7, 10-11, 14-15, which the
    // same permutation as for luma puts in order. The pack must saturate as unsigned: V of 128 or
    // more makes the 16-bit value exceed 32767.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), unlane(_mm256_packus_epi32(lo, hi)));
  }
  return x;
}

}  // namespace vesk::nv12_kernels
