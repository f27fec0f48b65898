#include <immintrin.h>

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk::nv12_kernels {
namespace {

__m256i channel(__m256i px, int shift) {
  return _mm256_and_si256(_mm256_srli_epi32(px, shift), _mm256_set1_epi32(0xFF));
}

__m256i to_int(__m256 v) {
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

__m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

__m256i luma8(__m256i px) {
  const __m256 b = _mm256_cvtepi32_ps(channel(px, 0));
  const __m256 g = _mm256_cvtepi32_ps(channel(px, 8));
  const __m256 r = _mm256_cvtepi32_ps(channel(px, 16));
  const __m256 rg =
      _mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(0.257f)), _mm256_mul_ps(g, _mm256_set1_ps(0.504f)));
  const __m256 y =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(b, _mm256_set1_ps(0.098f)), rg), _mm256_set1_ps(16.0f));
  return to_int(y);
}

// Mean of channel `shift` over eight blocks (pixels 0..15 of both rows), in
// block order 0 1 4 5 2 3 6 7 (hadd works within 128-bit lanes).
__m256 block_mean(__m256i t0, __m256i t1, __m256i b0, __m256i b1, int shift) {
  const __m256i s0 = _mm256_add_epi32(channel(t0, shift), channel(b0, shift));
  const __m256i s1 = _mm256_add_epi32(channel(t1, shift), channel(b1, shift));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_hadd_epi32(s0, s1)), _mm256_set1_ps(0.25f));
}

// U | V << 8 of eight blocks, in the order of `block_mean`.
__m256i chroma8(const std::uint8_t* top, const std::uint8_t* bottom) {
  const __m256i t0 = load(top);
  const __m256i t1 = load(top + 32);
  const __m256i b0 = load(bottom);
  const __m256i b1 = load(bottom + 32);
  const __m256 b = block_mean(t0, t1, b0, b1, 0);
  const __m256 g = block_mean(t0, t1, b0, b1, 8);
  const __m256 r = block_mean(t0, t1, b0, b1, 16);
  const __m256 k128 = _mm256_set1_ps(128.0f);
  const __m256 u_gr = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.291f), g),
                                    _mm256_mul_ps(_mm256_set1_ps(-0.148f), r));
  const __m256 u = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.439f), b), u_gr), k128);
  const __m256 v_gr = _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-0.368f), g),
                                    _mm256_mul_ps(_mm256_set1_ps(0.439f), r));
  const __m256 v = _mm256_add_ps(_mm256_sub_ps(v_gr, _mm256_mul_ps(_mm256_set1_ps(0.071f), b)), k128);
  return _mm256_or_si256(to_int(u), _mm256_slli_epi32(to_int(v), 8));
}

// Packing works per 128-bit lane; this puts the 32-bit groups back in order.
__m256i unlane(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)); }

}  // namespace

std::size_t luma_row_avx2(const std::uint8_t* bgra, std::uint8_t* y, std::size_t pixels) {
  std::size_t x = 0;
  for (; x + 32 <= pixels; x += 32) {
    const std::uint8_t* p = bgra + x * 4;
    const __m256i y0 = luma8(load(p));
    const __m256i y1 = luma8(load(p + 32));
    const __m256i y2 = luma8(load(p + 64));
    const __m256i y3 = luma8(load(p + 96));
    const __m256i packed =
        _mm256_packus_epi16(_mm256_packus_epi32(y0, y1), _mm256_packus_epi32(y2, y3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), unlane(packed));
  }
  return x;
}

std::size_t chroma_row_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* uv,
                            std::size_t blocks) {
  std::size_t k = 0;
  for (; k + 16 <= blocks; k += 16) {
    const __m256i lo = chroma8(top + k * 8, bottom + k * 8);
    const __m256i hi = chroma8(top + k * 8 + 64, bottom + k * 8 + 64);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + k * 2), unlane(_mm256_packus_epi32(lo, hi)));
  }
  return k;
}

}  // namespace vesk::nv12_kernels
