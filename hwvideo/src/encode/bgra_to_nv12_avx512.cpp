// GCC 12 warns about the deliberately undefined registers inside its own
// AVX-512 intrinsics (self-initialised "undefined" values).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk::nv12_kernels {
namespace {

// B, G and R of sixteen BGRA pixels as 32-bit integers.
struct Channels {
  __m512i b, g, r;
};

// Reads 64 bytes. Blue is the low byte of each little-endian word, so shifts of 8 and 16 bring
// green and red down, and the mask drops alpha.
Channels split(const std::uint8_t* p) {
  const __m512i px = _mm512_loadu_si512(p);
  const __m512i mask = _mm512_set1_epi32(0xFF);
  return {_mm512_and_si512(px, mask), _mm512_and_si512(_mm512_srli_epi32(px, 8), mask),
          _mm512_and_si512(_mm512_srli_epi32(px, 16), mask)};
}

// Chroma relies on this clamp: U and V are ORed into one word, and a V outside 0..255 would leave
// bits beyond its byte. Truncation after clamping matches the scalar to_byte.
__m512i to_int(__m512 v) {
  return _mm512_cvttps_epi32(
      _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(255.0f)));
}

__m128i luma16(const Channels& c) {
  const __m512 b = _mm512_cvtepi32_ps(c.b);
  const __m512 g = _mm512_cvtepi32_ps(c.g);
  const __m512 r = _mm512_cvtepi32_ps(c.r);
  // Red and green are summed first, then blue is added and 16 last, the order the scalar luma
  // uses. Regrouping can change the rounding and so a stored byte.
  const __m512 rg = _mm512_add_ps(_mm512_mul_ps(r, _mm512_set1_ps(0.257f)),
                                  _mm512_mul_ps(g, _mm512_set1_ps(0.504f)));
  const __m512 y = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(b, _mm512_set1_ps(0.098f)), rg),
                                 _mm512_set1_ps(16.0f));
  // This narrows sixteen words to sixteen bytes in pixel order, so no reordering step is needed as
  // with packs that work per 128-bit lane.
  return _mm512_cvtusepi32_epi8(to_int(y));
}

// Mean of one channel over sixteen blocks, from pixels 0..15 and 16..31 of
// both rows. Sums of at most 1020 are exact in any order.
__m512 block_mean(__m512i top0, __m512i bottom0, __m512i top1, __m512i bottom1) {
  // Pixel 2k + 1 added onto pixel 2k; the even lanes then hold the block sums.
  const auto pairs = [](__m512i a, __m512i b) {
    const __m512i s = _mm512_add_epi32(a, b);
    // Shifting each 64-bit half-pair right by 32 lays the odd pixel over the even one. Even lanes
    // then hold all four pixels of a block; odd lanes hold only their own column and are dropped
    // by the permutation.
    return _mm512_add_epi32(s, _mm512_srli_epi64(s, 32));
  };
  // Indices 0 to 15 pick from the first operand and 16 to 31 from the second, so blocks 0..7 come
  // from pixels 0..15 and blocks 8..15 from pixels 16..31, already in order.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i sums = _mm512_permutex2var_epi32(pairs(top0, bottom0), even, pairs(top1, bottom1));
  return _mm512_mul_ps(_mm512_cvtepi32_ps(sums), _mm512_set1_ps(0.25f));
}

}  // namespace

std::size_t row_pair_avx512(const std::uint8_t* top, const std::uint8_t* bottom,
                            std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* uv,
                            std::size_t pixels) {
  std::size_t x = 0;
  // Only whole groups of 32 are done: 50 pixels return 32 and 20 return 0. The count is a multiple
  // of 32, so the caller resumes on a block boundary.
  for (; x + 32 <= pixels; x += 32) {
    const Channels t0 = split(top + x * 4);
    const Channels t1 = split(top + x * 4 + 64);
    const Channels b0 = split(bottom + x * 4);
    const Channels b1 = split(bottom + x * 4 + 64);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x), luma16(t0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + x + 16), luma16(t1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x), luma16(b0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + x + 16), luma16(b1));

    // Both rows feed the chroma means. When the caller passes the same row as top and bottom, each
    // pixel counts twice and the mean is that of the one row.
    const __m512 b = block_mean(t0.b, b0.b, t1.b, b1.b);
    const __m512 g = block_mean(t0.g, b0.g, t1.g, b1.g);
    const __m512 r = block_mean(t0.r, b0.r, t1.r, b1.r);
    const __m512 k128 = _mm512_set1_ps(128.0f);
    const __m512 u_gr = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.291f), g),
                                      _mm512_mul_ps(_mm512_set1_ps(-0.148f), r));
    const __m512 u =
        _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(0.439f), b), u_gr), k128);
    const __m512 v_gr = _mm512_add_ps(_mm512_mul_ps(_mm512_set1_ps(-0.368f), g),
                                      _mm512_mul_ps(_mm512_set1_ps(0.439f), r));
    const __m512 v =
        _mm512_add_ps(_mm512_sub_ps(v_gr, _mm512_mul_ps(_mm512_set1_ps(0.071f), b)), k128);
    // U in the low byte and V in the next give the U, V byte order of NV12 on little-endian x86.
    const __m512i pairs = _mm512_or_si512(to_int(u), _mm512_slli_epi32(to_int(v), 8));
    // Keeps the low 16 bits of each word, which loses nothing as the value is at most 65535.
    // Sixteen pairs fill the 32 chroma bytes at `uv + x`.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm512_cvtepi32_epi16(pairs));
  }
  return x;
}

}  // namespace vesk::nv12_kernels

#pragma GCC diagnostic pop
