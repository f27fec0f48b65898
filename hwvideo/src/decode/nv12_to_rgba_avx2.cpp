/*
 * AVX2 row kernel for the NV12 to RGBA conversion. It takes sixteen pixels per step, as two halves
 * of eight that are widened to floats, converted and packed into 32-bit pixels. Leftover pixels
 * are not touched; the returned count tells the caller where to go on.
 */
#include <immintrin.h>

#include "hwvideo/src/decode/nv12_to_rgba_kernels.h"

namespace vesk::rgba_kernels {
namespace {

// Clamping before the conversion leaves only the low byte of each word set, so the shifted
// channels can be ORed together without spilling into each other.
__m256i to_int(__m256 v) {
  return _mm256_cvttps_epi32(
      _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

// Eight pixels from eight luma bytes and their four U/V pairs, as RGBA words.
__m256i rgba8(__m128i y8, __m128i u8, __m128i v8) {
  const __m256 c = _mm256_mul_ps(
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(y8), _mm256_set1_epi32(16))),
      _mm256_set1_ps(1.164f));
  const __m256 d =
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(u8), _mm256_set1_epi32(128)));
  const __m256 e =
      _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(v8), _mm256_set1_epi32(128)));
  const __m256 r = _mm256_add_ps(_mm256_mul_ps(e, _mm256_set1_ps(1.596f)), c);
  const __m256 g = _mm256_add_ps(_mm256_mul_ps(e, _mm256_set1_ps(-0.813f)),
                                 _mm256_add_ps(_mm256_mul_ps(d, _mm256_set1_ps(-0.392f)), c));
  const __m256 b = _mm256_add_ps(c, _mm256_mul_ps(d, _mm256_set1_ps(2.017f)));
  // x86 stores the low byte first, so R in the low bits comes out as R, G, B, A in memory.
  const __m256i rg = _mm256_or_si256(to_int(r), _mm256_slli_epi32(to_int(g), 8));
  return _mm256_or_si256(_mm256_or_si256(rg, _mm256_slli_epi32(to_int(b), 16)),
                         _mm256_set1_epi32(static_cast<int>(0xFF000000u)));
}

}  // namespace

std::size_t row_avx2(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba,
                     std::size_t pixels) {
  // Each U or V byte is repeated because two neighbouring pixels share it; an index of -1 writes
  // zero.
  const __m128i u_lo = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i v_lo = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i u_hi = _mm_setr_epi8(8, 8, 10, 10, 12, 12, 14, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i v_hi = _mm_setr_epi8(9, 9, 11, 11, 13, 13, 15, 15, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t x = 0;
  // Only whole blocks are read, so nothing past the row is touched: 1366 pixels stop at 1360 and
  // leave 6.
  for (; x + 16 <= pixels; x += 16) {
    const __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i uv16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
    const __m256i lo = rgba8(y16, _mm_shuffle_epi8(uv16, u_lo), _mm_shuffle_epi8(uv16, v_lo));
    // rgba8 widens the low eight bytes only, so the upper luma half is shifted down.
    const __m256i hi =
        rgba8(_mm_srli_si128(y16, 8), _mm_shuffle_epi8(uv16, u_hi), _mm_shuffle_epi8(uv16, v_hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + x * 4), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rgba + x * 4 + 32), hi);
  }
  return x;
}

}  // namespace vesk::rgba_kernels
