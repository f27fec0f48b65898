// GCC 12 warns about the deliberately undefined registers inside its own
// AVX-512 intrinsics (self-initialised "undefined" values).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "hwvideo/src/decode/nv12_to_rgba_kernels.h"

namespace vesk::rgba_kernels {
namespace {

// The clamp comes before the conversion so that each result fits in one byte. rgba16 shifts and
// ORs these words together, and a negative or larger value would spill into the neighbouring
// channels. The conversion truncates, so 254.9 becomes 254.
__m512i to_int(__m512 v) {
  return _mm512_cvttps_epi32(
      _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
}

// Sixteen pixels from sixteen luma bytes and their eight U/V pairs, as RGBA words.
__m512i rgba16(__m128i y16, __m128i u16, __m128i v16) {
  // Widening to 32 bits before subtracting lets luma below 16 go negative instead of wrapping;
  // to_int later raises it to 0. With neutral chroma (U = V = 128), luma 235 gives 219 × 1.164 =
  // 254.916, stored as 254 in all three channels.
  const __m512 c = _mm512_mul_ps(
      _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(y16), _mm512_set1_epi32(16))),
      _mm512_set1_ps(1.164f));
  const __m512 d =
      _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(u16), _mm512_set1_epi32(128)));
  const __m512 e =
      _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu8_epi32(v16), _mm512_set1_epi32(128)));
  const __m512 r = _mm512_add_ps(_mm512_mul_ps(e, _mm512_set1_ps(1.596f)), c);
  const __m512 g = _mm512_add_ps(_mm512_mul_ps(e, _mm512_set1_ps(-0.813f)),
                                 _mm512_add_ps(_mm512_mul_ps(d, _mm512_set1_ps(-0.392f)), c));
  const __m512 b = _mm512_add_ps(c, _mm512_mul_ps(d, _mm512_set1_ps(2.017f)));
  const __m512i rg = _mm512_or_si512(to_int(r), _mm512_slli_epi32(to_int(g), 8));
  // x86 is little-endian, so red in the low byte and alpha in the high byte land in memory as R,
  // G, B, A.
  return _mm512_or_si512(_mm512_or_si512(rg, _mm512_slli_epi32(to_int(b), 16)),
                         _mm512_set1_epi32(static_cast<int>(0xFF000000u)));
}

}  // namespace

std::size_t row_avx512(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* rgba,
                       std::size_t pixels) {
  // Each chroma sample serves two neighbouring pixels, so its index appears twice: pixels 0 and 1
  // both take U from byte 0 and V from byte 1.
  const __m128i u_idx = _mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
  const __m128i v_idx = _mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
  std::size_t x = 0;
  // NV12 has one U/V byte pair per two pixels, so 32 pixels use 32 bytes of each plane and `x`
  // indexes both. For 70 pixels the loop stops at 64 and leaves 6 to the caller.
  for (; x + 32 <= pixels; x += 32) {
    const __m128i y_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i y_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16));
    const __m128i uv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
    const __m128i uv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x + 16));
    _mm512_storeu_si512(
        rgba + x * 4, rgba16(y_lo, _mm_shuffle_epi8(uv_lo, u_idx), _mm_shuffle_epi8(uv_lo, v_idx)));
    _mm512_storeu_si512(rgba + x * 4 + 64, rgba16(y_hi, _mm_shuffle_epi8(uv_hi, u_idx),
                                                  _mm_shuffle_epi8(uv_hi, v_idx)));
  }
  return x;
}

}  // namespace vesk::rgba_kernels

#pragma GCC diagnostic pop
