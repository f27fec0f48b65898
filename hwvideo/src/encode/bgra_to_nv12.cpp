#include "hwvideo/src/encode/bgra_to_nv12.h"

#include "hwvideo/src/encode/bgra_to_nv12_kernels.h"

namespace vesk {
namespace {

// Clamp to 0..255, then truncate toward zero.
std::uint8_t to_byte(float v) {
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(v));
}

std::uint8_t luma(const std::uint8_t* px) {
  const float b = px[0];
  const float g = px[1];
  const float r = px[2];
  return to_byte(b * 0.098f + (r * 0.257f + g * 0.504f) + 16.0f);
}

// One 2 × 2 block: top-left, top-right, bottom-left, bottom-right pixels.
void chroma(const std::uint8_t* tl, const std::uint8_t* tr, const std::uint8_t* bl,
            const std::uint8_t* br, std::uint8_t* uv) {
  float mean[3];
  for (int c = 0; c < 3; ++c) {
    const float sum = static_cast<float>(br[c]) +
                      (static_cast<float>(bl[c]) +
                       (static_cast<float>(tr[c]) + static_cast<float>(tl[c])));
    mean[c] = sum * 0.25f;
  }
  const float b = mean[0];
  const float g = mean[1];
  const float r = mean[2];
  uv[0] = to_byte(0.439f * b + (-0.291f * g + -0.148f * r) + 128.0f);
  uv[1] = to_byte((-0.368f * g + 0.439f * r) - 0.071f * b + 128.0f);
}

using LumaKernel = std::size_t (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
using ChromaKernel = std::size_t (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                                     std::size_t);

struct Kernels {
  LumaKernel luma = nullptr;
  ChromaKernel chroma = nullptr;
};

Kernels kernels_for(SimdPath path) {
  switch (path) {
    case SimdPath::Scalar:
      return {};
    case SimdPath::Sse41:
      return {nv12_kernels::luma_row_sse41, nv12_kernels::chroma_row_sse41};
    case SimdPath::Avx2:
      return {nv12_kernels::luma_row_avx2, nv12_kernels::chroma_row_avx2};
    case SimdPath::Avx512:
      return {nv12_kernels::luma_row_avx512, nv12_kernels::chroma_row_avx512};
  }
  return {};
}

}  // namespace

std::size_t nv12_chroma_pitch(std::uint32_t width) {
  return (static_cast<std::size_t>(width) + 1) / 2 * 2;
}

std::size_t nv12_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t luma_size = static_cast<std::size_t>(width) * height;
  return luma_size + nv12_chroma_pitch(width) * ((static_cast<std::size_t>(height) + 1) / 2);
}

bool bgra_to_nv12_into(std::span<const std::uint8_t> bgra, std::uint32_t width,
                       std::uint32_t height, std::span<std::uint8_t> nv12, SimdPath path) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (w != 0 && h != 0 && bgra.size() / 4 / w < h) return false;
  if (nv12.size() < nv12_size(width, height)) return false;
  if (w == 0 || h == 0) return true;

  const Kernels k = kernels_for(path);
  const std::uint8_t* src = bgra.data();
  const std::size_t row_bytes = w * 4;

  std::uint8_t* y_plane = nv12.data();
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + y * row_bytes;
    std::uint8_t* out = y_plane + y * w;
    std::size_t x = k.luma != nullptr ? k.luma(row, out, w) : 0;
    for (; x < w; ++x) out[x] = luma(row + x * 4);
  }

  // An odd last row or column stands in for its missing neighbour.
  std::uint8_t* uv_plane = nv12.data() + w * h;
  const std::size_t pitch = nv12_chroma_pitch(width);
  const std::size_t whole_blocks = w / 2;
  for (std::size_t m = 0; m < (h + 1) / 2; ++m) {
    const std::uint8_t* top = src + 2 * m * row_bytes;
    const std::uint8_t* bottom = 2 * m + 1 < h ? top + row_bytes : top;
    std::uint8_t* out = uv_plane + m * pitch;
    std::size_t b = k.chroma != nullptr ? k.chroma(top, bottom, out, whole_blocks) : 0;
    for (; b < whole_blocks; ++b) {
      const std::size_t x = 8 * b;
      chroma(top + x, top + x + 4, bottom + x, bottom + x + 4, out + 2 * b);
    }
    if (w % 2 != 0) {
      const std::size_t x = (w - 1) * 4;
      chroma(top + x, top + x, bottom + x, bottom + x, out + 2 * whole_blocks);
    }
  }
  return true;
}

std::vector<std::uint8_t> bgra_to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                       std::uint32_t height) {
  std::vector<std::uint8_t> nv12(nv12_size(width, height));
  if (!bgra_to_nv12_into(bgra, width, height, nv12, best_simd_path())) return {};
  return nv12;
}

}  // namespace vesk
