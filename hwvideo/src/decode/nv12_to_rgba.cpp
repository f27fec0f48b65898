/*
 * Converts NV12 pictures to RGBA row by row. A vector kernel chosen by SimdPath does as many
 * pixels as it can from the left, and the scalar code finishes the row. Both buffers are measured
 * before the first write, because the kernels and the scalar loop check no bounds themselves.
 */
#include "hwvideo/src/decode/nv12_to_rgba.h"

#include "hwvideo/src/decode/nv12_to_rgba_kernels.h"

namespace vesk {
namespace {

// Clamp to 0..255, then truncate toward zero. Truncating first and clamping
// the integer gives the same byte for the small finite values here, and
// compiles to conditional moves instead of unpredictable branches.
std::uint8_t to_byte(float v) {
  const int i = static_cast<int>(v);
  return static_cast<std::uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

void pixel(std::uint8_t y_byte, std::uint8_t u_byte, std::uint8_t v_byte, std::uint8_t* out) {
  // Y 235 with neutral chroma gives 219 * 1.164 = 254.9, stored as 254. The sums are grouped as in
  // the AVX2 kernel, since float addition in another order can round differently.
  const float c = static_cast<float>(y_byte - 16) * 1.164f;
  const float d = static_cast<float>(u_byte - 128);
  const float e = static_cast<float>(v_byte - 128);
  out[0] = to_byte(e * 1.596f + c);
  out[1] = to_byte(e * -0.813f + (d * -0.392f + c));
  out[2] = to_byte(c + d * 2.017f);
  out[3] = 255;
}

using RowKernel = std::size_t (*)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                                  std::size_t);

RowKernel kernel_for(SimdPath path) {
  switch (path) {
    case SimdPath::Scalar:
      return nullptr;
    case SimdPath::Sse41:
      return rgba_kernels::row_sse41;
    case SimdPath::Avx2:
      return rgba_kernels::row_avx2;
    case SimdPath::Avx512:
      return rgba_kernels::row_avx512;
  }
  return nullptr;
}

}  // namespace

std::size_t nv12_bytes_needed(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  if (width == 0 || height == 0) return 0;
  // The last pixel of an odd row still reads the V byte after its U.
  const std::size_t row_reach = static_cast<std::size_t>((width - 1) & ~1u) + 2;
  // Width 5 reaches 6 bytes and width 4 reaches 4, so a stride of 5 is too narrow for width 5.
  if (stride < row_reach) return 0;
  // Counted from the start of the luma: height 5 has chroma rows 5 to 7, so this is 7.
  const std::size_t last_chroma_row = height + (height - 1) / 2;
  return static_cast<std::size_t>(stride) * last_chroma_row + row_reach;
}

bool nv12_to_rgba_into(std::span<const std::uint8_t> nv12, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride, std::span<std::uint8_t> rgba,
                       SimdPath path) {
  const std::size_t w = width;
  const std::size_t h = height;
  // Has to precede the size check, where 0 means a bad stride rather than an empty picture.
  if (w == 0 || h == 0) return true;
  const std::size_t needed = nv12_bytes_needed(width, height, stride);
  if (needed == 0 || nv12.size() < needed) return false;
  // Dividing avoids the overflow that w * h * 4 could run into.
  if (rgba.size() / 4 / w < h) return false;

  const RowKernel kernel = kernel_for(path);
  const std::uint8_t* chroma = nv12.data() + static_cast<std::size_t>(stride) * h;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* y_row = nv12.data() + y * stride;
    // Each chroma row serves two luma rows.
    const std::uint8_t* uv_row = chroma + (y / 2) * stride;
    std::uint8_t* out = rgba.data() + y * w * 4;
    // The kernel returns how many pixels it wrote, and the scalar loop resumes there.
    std::size_t x = kernel != nullptr ? kernel(y_row, uv_row, out, w) : 0;
    for (; x < w; ++x) {
      const std::size_t u = x & ~static_cast<std::size_t>(1);
      pixel(y_row[x], uv_row[u], uv_row[u + 1], out + x * 4);
    }
  }
  return true;
}

std::vector<std::uint8_t> nv12_to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t width,
                                       std::uint32_t height, std::uint32_t stride) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  if (rgba.empty()) return rgba;
  if (!nv12_to_rgba_into(nv12, width, height, stride, rgba, best_simd_path())) return {};
  return rgba;
}

}  // namespace vesk
