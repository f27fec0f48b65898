// GCC 12 warns about the deliberately undefined registers inside its own
// AVX-512 intrinsics (self-initialised "undefined" values).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk::nv12_kernels {
namespace {

__m512i channel(__m512i px, int shift) {
  return _mm512_and_si512(_mm512_srli_epi32(px, shift), _mm512_set1_epi32(0xFF));
}

__m512i to_int(__m512 v) {
  return _mm512_cvttps_epi32(
      _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
}

__m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

__m512i luma16(__m512i px) {
  const __m512 b = _mm512_cvtepi32_ps(channel(px, 0));
  const __m512 g = _mm512_cvtepi32_ps(channel(px, 8));
  const __m512 r = _mm512_cvtepi32_ps(channel(px, 16));
  const __m512 rg =
      _mm512_add_ps(_mm512_mul_ps(r, _mm512_set1_ps(0.257f)), _mm512_mul_ps(g, _mm512_set1_ps(0.504f)));
  const __m512 y =
      _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(b, _mm512_set1_ps(0.098f)), rg), _mm512_set1_ps(16.0f));
  return to_int(y);
}

// Channel `shift` summed over the two pixels of each 64-bit lane, in both rows:
// eight block sums.
__m256i pair_sums(__m512i top, __m512i bottom, int shift) {
  const __m512i mask = _mm512_set1_epi64(0xFF);
  const auto pair = [&](__m512i px) {
    return _mm512_add_epi64(_mm512_and_si512(_mm512_srli_epi64(px, shift), mask),
                            _mm512_and_si512(_mm512_srli_epi64(px, shift + 32), mask));
  };
  return _mm512_cvtepi64_epi32(_mm512_add_epi64(pair(top), pair(bottom)));
}

// Mean of channel `shift` over sixteen blocks (pixels 0..31 of both rows).
__m512 block_mean(__m512i t0, __m512i t1, __m512i b0, __m512i b1, int shift) {
  const __m512i sums =
      _mm512_inserti64x4(_mm512_castsi256_si512(pair_sums(t0, b0, shift)), pair_sums(t1, b1, shift), 1);
  return _mm512_mul_ps(_mm512_cvtepi32_ps(sums), _mm512_set1_ps(0.25f));
}

}  // namespace

std::size_t luma_row_avx512(const std::uint8_t* bgra, std::uint8_t* y, std::size_t pixels) {
  std::size_t x = 0;
  for (; x + 32 <= pixels; x += 32) {
    const std::uint8_t* p = bgra + x * 4;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm512_cvtusepi32_epi8(luma16(load(p))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x + 16), _mm512_cvtusepi32_epi8(luma16(load(p + 64))));
  }
  return x;
}

std::size_t chroma_row_avx512(const std::uint8_t* top, const std::uint8_t* bottom,
                              std::uint8_t* uv, std::size_t blocks) {
  std::size_t k = 0;
  for (; k + 16 <= blocks; k += 16) {
    const __m512i t0 = load(top + k * 8);
    const __m512i t1 = load(top + k * 8 + 64);
    const __m512i b0 = load(bottom + k * 8);
    const __m512i b1 = load(bottom + k * 8 + 64);
    const __m512 b = block_mean(t0, t1, b0, b1, 0);
    const __m512 g = block_mean(t0, t1, b0, b1, 8);
    const __m512 r = block_mean(t0, t1, b0, b1, 16);
    const __m512 k128 = _mm512_set1_ps(128.0f);
    const __m512 u_gr = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.291f), g),
                                      _mm512_mul_ps(_mm512_set1_ps(-0.148f), r));
    const __m512 u =
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.439f), b), u_gr), k128);
    const __m512 v_gr = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.368f), g),
                                      _mm512_mul_ps(_mm512_set1_ps(0.439f), r));
    const __m512 v =
        _mm512_add_ps(_mm512_sub_ps(v_gr, _mm512_mul_ps(_mm512_set1_ps(0.071f), b)), k128);
    const __m512i pairs = _mm512_or_si512(to_int(u), _mm512_slli_epi32(to_int(v), 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + k * 2), _mm512_cvtepi32_epi16(pairs));
  }
  return k;
}

}  // namespace vesk::nv12_kernels

#pragma GCC diagnostic pop
