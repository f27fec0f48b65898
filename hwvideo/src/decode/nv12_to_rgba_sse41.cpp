/*
 * Converts the leading pixels of one NV12 row to RGBA, eight at a time, with SSE4.1. row_sse41
 * loads eight luma bytes and the four U/V pairs that go with them, spreads the chroma over the
 * pixels and passes each half to rgba4. That does the colour arithmetic in floats and packs the
 * clamped channels into 32-bit words. Nothing is kept between calls, and the returned count tells
 * the caller where to go on.
 */
#include <immintrin.h>

#include "hwvideo/src/decode/nv12_to_rgba_kernels.h"

namespace vesk::rgba_kernels {
namespace {

__m128i to_int(__m128 v) {
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// Four pixels from four luma bytes and their two U/V pairs, as RGBA words.
__m128i rgba4(__m128i y8, __m128i u8, __m128i v8) {
  const __m128 c =
      _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(_mm_cvtepu8_epi32(y8), _mm_set1_epi32(16))),
                 _mm_set1_ps(1.164f));
  const __m128 d = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_cvtepu8_epi32(u8), _mm_set1_epi32(128)));
  const __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_cvtepu8_epi32(v8), _mm_set1_epi32(128)));
  const __m128 r = _mm_add_ps(_mm_mul_ps(e, _mm_set1_ps(1.596f)), c);
  // Float addition depends on its order, and a change in the last bit can move a truncated byte by
  // one. Keep these terms in the same order as in the AVX-512 kernel.
  const __m128 g = _mm_add_ps(_mm_mul_ps(e, _mm_set1_ps(-0.813f)),
                              _mm_add_ps(_mm_mul_ps(d, _mm_set1_ps(-0.392f)), c));
  const __m128 b = _mm_add_ps(c, _mm_mul_ps(d, _mm_set1_ps(2.017f)));
  const __m128i rg = _mm_or_si128(to_int(r), _mm_slli_epi32(to_int(g), 8));
  return _mm_or_si128(_mm_or_si128(rg, _mm_slli_epi32(to_int(b), 16)),
                      _mm_set1_epi32(static_cast<int>(0xFF000000u)));
}

}  // namespace

std::size_t row_sse41(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba,
                      std::size_t pixels) {
  // U of pixel pairs, repeated for both pixels; the same for V.
  const __m128i u_lo = _mm_setr_epi8(0, 0, 2, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i v_lo = _mm_setr_epi8(1, 1, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  // Pixels 4 to 7 take their chroma from the pairs at bytes 4..5 and 6..7. An index of -1 writes a
  // zero byte; rgba4 widens only the low four bytes, so those lanes are not used.
  const __m128i u_hi = _mm_setr_epi8(4, 4, 6, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i v_hi = _mm_setr_epi8(5, 5, 7, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::size_t x = 0;
  for (; x + 8 <= pixels; x += 8) {
    // This load takes just eight bytes, so the last round does not read past `pixels` in either
    // plane.
    const __m128i y8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + x));
    const __m128i uv8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uv + x));
    const __m128i lo = rgba4(y8, _mm_shuffle_epi8(uv8, u_lo), _mm_shuffle_epi8(uv8, v_lo));
    // The byte shift moves luma 4..7 down to where rgba4 reads its four inputs.
    const __m128i hi =
        rgba4(_mm_srli_si128(y8, 4), _mm_shuffle_epi8(uv8, u_hi), _mm_shuffle_epi8(uv8, v_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + x * 4), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + x * 4 + 16), hi);
  }
  return x;
}

}  // namespace vesk::rgba_kernels
