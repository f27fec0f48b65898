/*
 * Converts a BGRA picture to NV12, using a vector kernel where the chosen path has one and scalar
 * code for the rest. bgra_to_nv12_into checks both buffers, then walks the picture two rows at a
 * time. The kernel does the front of each row pair and returns how many pixels it finished, and
 * luma and chroma complete the pair from there. bgra_to_nv12 wraps this with a buffer of its own
 * and the best path.
 */
#include "hwvideo/src/encode/bgra_to_nv12.h"

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk {
namespace {

// Clamp to 0..255, then truncate toward zero. Truncating first and clamping
// the integer gives the same byte for the small finite values here, and
// compiles to conditional moves instead of unpredictable branches.
std::uint8_t to_byte(float v) {
  const int i = static_cast<int>(v);
  return static_cast<std::uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

std::uint8_t luma(const std::uint8_t* px) {
  const float b = px[0];
  const float g = px[1];
  const float r = px[2];
  // White gives 255 × 0.859 + 16, about 235.05, stored as 235; black gives 16. The vector kernels
  // add the terms in this same order, as another order could round differently and change a
  // truncated byte.
  return to_byte(b * 0.098f + (r * 0.257f + g * 0.504f) + 16.0f);
}

// One 2 × 2 block: top-left, top-right, bottom-left, bottom-right pixels.
void chroma(const std::uint8_t* tl, const std::uint8_t* tr, const std::uint8_t* bl,
            const std::uint8_t* br, std::uint8_t* uv) {
  float mean[3];
  for (int c = 0; c < 3; ++c) {
    // Four bytes sum to at most 1020, which a float holds exactly, so the mean has no rounding
    // error. A pure blue block gives U = 0.439 × 255 + 128 = 239.945, stored as 239.
    const float sum =
        static_cast<float>(br[c]) +
        (static_cast<float>(bl[c]) + (static_cast<float>(tr[c]) + static_cast<float>(tl[c])));
    mean[c] = sum * 0.25f;
  }
  const float b = mean[0];
  const float g = mean[1];
  const float r = mean[2];
  uv[0] = to_byte(0.439f * b + (-0.291f * g + -0.148f * r) + 128.0f);
  uv[1] = to_byte((-0.368f * g + 0.439f * r) - 0.071f * b + 128.0f);
}

// A null kernel leaves the whole row to the scalar loops.
nv12_kernels::RowPairKernel kernel_for(SimdPath path) {
  switch (path) {
    case SimdPath::Scalar:
      return nullptr;
    case SimdPath::Sse41:
      return nv12_kernels::row_pair_sse41;
    case SimdPath::Avx2:
      return nv12_kernels::row_pair_avx2;
    case SimdPath::Avx512:
      return nv12_kernels::row_pair_avx512;
  }
  return nullptr;
}

}  // namespace

std::size_t nv12_chroma_pitch(std::uint32_t width) {
  return (static_cast<std::size_t>(width) + 1) / 2 * 2;
}

// Odd sizes round up in chroma only: 5 × 3 needs 15 luma bytes plus two chroma rows of 6, 27 in
// all.
std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t luma_size = static_cast<std::size_t>(width) * height;
  return luma_size + nv12_chroma_pitch(width) * ((static_cast<std::size_t>(height) + 1) / 2);
}

bool bgra_to_nv12_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> nv12, SimdPath path) {
  const std::size_t w = width;
  const std::size_t h = height;
  // Dividing the buffer size avoids a width × height × 4 product that could overflow. The zero
  // tests come first to keep the division valid.
  if (w != 0 && h != 0 && bgra.size() / 4 / w < h) return false;
  if (nv12.size() < nv12_size(width, height)) return false;
  if (w == 0 || h == 0) return true;

  const nv12_kernels::RowPairKernel kernel = kernel_for(path);
  const std::uint8_t* src = bgra.data();
  const std::size_t row_bytes = w * 4;
  std::uint8_t* y_plane = nv12.data();
  std::uint8_t* uv_plane = nv12.data() + w * h;
  const std::size_t pitch = nv12_chroma_pitch(width);
  const std::size_t whole_blocks = w / 2;

  // Rows go in pairs so each pixel is read once for luma and chroma. An odd
  // last row or column stands in for its missing neighbour.
  for (std::size_t m = 0; m < (h + 1) / 2; ++m) {
    const bool pair = 2 * m + 1 < h;
    const std::uint8_t* top = src + 2 * m * row_bytes;
    const std::uint8_t* bottom = pair ? top + row_bytes : top;
    std::uint8_t* y_top = y_plane + 2 * m * w;
    // For a lone last row both pointers name the same rows, so the kernel writes the same luma
    // twice instead of running into the chroma plane.
    std::uint8_t* y_bottom = pair ? y_top + w : y_top;
    std::uint8_t* uv = uv_plane + m * pitch;

    const std::size_t done = kernel != nullptr ? kernel(top, bottom, y_top, y_bottom, uv, w) : 0;
    for (std::size_t x = done; x < w; ++x) {
      y_top[x] = luma(top + x * 4);
      if (pair) y_bottom[x] = luma(bottom + x * 4);
    }
    // `done` must be even: a kernel stopping inside a block would have this loop redo that block
    // from `done / 2`.
    for (std::size_t b = done / 2; b < whole_blocks; ++b) {
      const std::size_t x = 8 * b;
      chroma(top + x, top + x + 4, bottom + x, bottom + x + 4, uv + 2 * b);
    }
    if (w % 2 != 0) {
      const std::size_t x = (w - 1) * 4;
      // The last column is passed as both left and right pixel, and its U/V pair fills the extra
      // two bytes of the rounded-up pitch.
      chroma(top + x, top + x, bottom + x, bottom + x, uv + 2 * whole_blocks);
    }
  }
  return true;
}

// A picture with no pixels also gives an empty vector, so an empty result alone does not prove
// that the input was short.
std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::uint8_t> nv12(nv12_size(width, height));
  if (!bgra_to_nv12_into(bgra, width, height, nv12, best_simd_path())) return {};
  return nv12;
}

}  // namespace vesk
