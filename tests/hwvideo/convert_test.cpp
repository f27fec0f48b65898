/*
 * Checks the two colour converters, BGRA to NV12 for encoding and NV12 to RGBA after decoding, on
 * the scalar path and the vector paths the CPU supports. Small pictures with values worked out by
 * hand pin down the colour formula, the plane layout, odd sizes and the refusal of buffers that
 * are too small. Vector paths are then compared byte for byte with the scalar one on random and
 * extreme input, so the scalar result serves as the reference there.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "hwvideo/src/decode/nv12_to_rgba.h"
#include "hwvideo/src/encode/bgra_to_nv12.h"

namespace vesk {
namespace {

// The tests ask simd_path_supported before using a vector path from this list, since instructions
// the CPU lacks would end the whole test program.
constexpr std::array<SimdPath, 4> ALL_PATHS = {SimdPath::Scalar, SimdPath::Sse41, SimdPath::Avx2,
                                               SimdPath::Avx512};

std::vector<std::uint8_t> solid_bgra(std::uint32_t w, std::uint32_t h, std::uint8_t b,
                                     std::uint8_t g, std::uint8_t r) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = 0;  // the X server's fourth byte is not alpha
  }
  return px;
}

// A fixed seed repeats the same bytes from run to run, so a failure can be reproduced. The
// distribution draws int because the standard does not allow 8-bit types there.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

// Bytes drawn from the extremes and their neighbours, where clamping and
// truncation decide.
std::vector<std::uint8_t> edge_bytes(std::size_t n, std::uint32_t seed) {
  // 16 and 235 are the ends of studio-swing luma and 128 is neutral chroma.
  static constexpr std::array<std::uint8_t, 10> values = {0,   1,   15,  16,  17,
                                                          127, 128, 235, 254, 255};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = values[pick(rng)];
  return out;
}

// The 0xAA fill helps to show a byte that a path leaves unwritten. EXPECT is used because ASSERT
// cannot return from a function that has a result.
std::vector<std::uint8_t> to_nv12(std::span<const std::uint8_t> bgra, std::uint32_t w,
                                  std::uint32_t h, SimdPath path) {
  std::vector<std::uint8_t> out(nv12_size(w, h), 0xAA);
  EXPECT_TRUE(bgra_to_nv12_into(bgra, w, h, out, path));
  return out;
}

// The stride applies to the NV12 input only; the RGBA output has rows of w * 4 bytes without
// padding.
std::vector<std::uint8_t> to_rgba(std::span<const std::uint8_t> nv12, std::uint32_t w,
                                  std::uint32_t h, std::uint32_t stride, SimdPath path) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4, 0xAA);
  EXPECT_TRUE(nv12_to_rgba_into(nv12, w, h, stride, out, path));
  return out;
}

TEST(BgraToNv12, BlackAndWhiteBlocksGiveStudioSwingValues) {
  struct Case {
    std::uint8_t level, y, u, v;
  };
  // White expects U and V of 127, not 128: their weights cancel only to within rounding, and a sum
  // just under 128 is truncated.
  for (const Case& c : {Case{0, 16, 128, 128}, Case{255, 235, 127, 127}}) {
    for (SimdPath path : ALL_PATHS) {
      if (!simd_path_supported(path)) continue;
      SCOPED_TRACE(std::string(simd_path_name(path)) + " level " + std::to_string(c.level));
      // Wide enough for every vector path's main loop.
      const std::uint32_t w = 68, h = 4;
      const auto nv12 = to_nv12(solid_bgra(w, h, c.level, c.level, c.level), w, h, path);
      for (std::size_t i = 0; i < std::size_t{w} * h; ++i) ASSERT_EQ(nv12[i], c.y) << i;
      // Chroma follows the 68 * 4 = 272 luma bytes as U, V pairs, one for each 2 × 2 block, 136
      // bytes in all.
      for (std::size_t i = std::size_t{w} * h; i < nv12.size(); i += 2) {
        ASSERT_EQ(nv12[i], c.u) << i;
        ASSERT_EQ(nv12[i + 1], c.v) << i;
      }
    }
  }
}

TEST(BgraToNv12, PlanesFollowTheNv12Layout) {
  // 4 × 4 picture: each 2 × 2 block one colour; luma rows at y × width,
  // chroma row m at width × height + m × width, U at 2k and V at 2k + 1.
  const std::uint32_t w = 4, h = 4;
  std::vector<std::uint8_t> bgra(w * h * 4, 0);
  // Blocks in reading order: blue, green, red, white. One colour per block keeps the expected
  // chroma independent of how its four pixels are combined.
  const std::array<std::array<std::uint8_t, 3>, 4> block_bgr = {
      {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Integer division maps a pixel to its block: x = 1, y = 2 gives (2 / 2) * 2 + 1 / 2 = 2,
      // the red one.
      const auto& c = block_bgr[(y / 2) * 2 + x / 2];
      std::copy(c.begin(), c.end(), bgra.begin() + (y * w + x) * 4);
    }
  }
  const auto nv12 = bgra_to_nv12(bgra, w, h);
  ASSERT_EQ(nv12.size(), 24u);
  // Blue: Y = 255 × 0.098 + 16 = 40.99 → 40; U = 0.439 × 255 + 128 → 239; V = 128 − 18.1 → 109.
  // Green: Y = 144.52 → 144; U = 128 − 74.2 → 53; V = 128 − 93.8 → 34.
  // Red: Y = 81.535 → 81; U = 128 − 37.74 → 90; V = 239.9 → 239.
  const std::vector<std::uint8_t> expected = {40,  40,  144, 144, 40, 40,  144, 144,
                                              81,  81,  235, 235, 81, 81,  235, 235,
                                              239, 109, 53,  34,  90, 239, 127, 127};
  EXPECT_EQ(nv12, expected);
}

TEST(BgraToNv12, OddSizesRepeatTheLastColumnAndRow) {
  // 3 × 3: the third column and the third row form blocks with themselves.
  const std::uint32_t w = 3, h = 3;
  auto bgra = solid_bgra(w, h, 0, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y) bgra[(y * w + 2) * 4 + 2] = 255;  // red last column
  const auto nv12 = bgra_to_nv12(bgra, w, h);
  ASSERT_EQ(nv12.size(), nv12_size(w, h));
  ASSERT_EQ(nv12.size(), 9u + 2 * 4);
  const std::uint8_t* uv = nv12.data() + 9;
  // Columns 0 and 1 are black, which gives the neutral 128, 128. The second block holds column 2
  // twice, so it has pure red's 90, 239; mixing in black would pull both towards 128.
  EXPECT_EQ((std::array<std::uint8_t, 4>{uv[0], uv[1], uv[2], uv[3]}),
            (std::array<std::uint8_t, 4>{128, 128, 90, 239}));
  EXPECT_EQ((std::array<std::uint8_t, 4>{uv[4], uv[5], uv[6], uv[7]}),
            (std::array<std::uint8_t, 4>{128, 128, 90, 239}));
}

TEST(BgraToNv12, ShortInputIsRefusedWithoutReading) {
  const std::uint32_t w = 64, h = 8;
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4 - 1, 0);
  EXPECT_TRUE(bgra_to_nv12(bgra, w, h).empty());
  std::vector<std::uint8_t> full(std::size_t{w} * h * 4, 0);
  // Now the input is complete and the output is one byte under the 64 * 8 * 3 / 2 = 768 needed.
  std::vector<std::uint8_t> out(nv12_size(w, h) - 1);
  EXPECT_FALSE(bgra_to_nv12_into(full, w, h, out, SimdPath::Scalar));
  EXPECT_TRUE(bgra_to_nv12(full, 0, 0).empty());
}

TEST(BgraToNv12, EveryVectorPathMatchesTheScalarReference) {
  // Widths lie below, at and just past multiples of 16 and 64, so vector loops and their leftovers
  // both run; odd sizes add the repeated column and row.
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 9> sizes = {
      {{1, 1}, {2, 2}, {3, 5}, {15, 3}, {16, 2}, {33, 7}, {64, 4}, {127, 9}, {258, 6}}};
  for (SimdPath path : {SimdPath::Sse41, SimdPath::Avx2, SimdPath::Avx512}) {
    if (!simd_path_supported(path)) {
      GTEST_LOG_(INFO) << "CPU lacks " << simd_path_name(path);
      continue;
    }
    for (auto [w, h] : sizes) {
      for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(std::string(simd_path_name(path)) + " " + std::to_string(w) + "x" +
                     std::to_string(h) + (kind == 0 ? " random" : " edge"));
        const std::size_t n = std::size_t{w} * h * 4;
        // The seed comes from the size, so a failing size gets the same input again: 3 × 5 random
        // uses 3 * 31 + 5 = 98.
        const auto bgra = kind == 0 ? random_bytes(n, w * 31 + h) : edge_bytes(n, w * 17 + h);
        // Exactly sized input: vector loads must not run past it (ASan).
        EXPECT_EQ(to_nv12(bgra, w, h, path), to_nv12(bgra, w, h, SimdPath::Scalar));
      }
    }
  }
}

TEST(Nv12ToRgba, StudioSwingGreysGiveTheExpectedLevels) {
  struct Case {
    std::uint8_t y, u, v, level;
  };
  // The level is (Y − 16) * 1.164, truncated: 235 gives 254.9 and so 254, 126 gives 128.04 and so
  // 128.
  for (const Case& c :
       {Case{16, 128, 128, 0}, Case{235, 128, 128, 254}, Case{126, 128, 128, 128}}) {
    for (SimdPath path : ALL_PATHS) {
      if (!simd_path_supported(path)) continue;
      SCOPED_TRACE(std::string(simd_path_name(path)) + " Y " + std::to_string(c.y));
      const std::uint32_t w = 66, h = 2;
      std::vector<std::uint8_t> nv12(w * h, c.y);
      // Both luma rows share one chroma row, so w / 2 = 33 pairs complete the picture.
      for (std::uint32_t k = 0; k < w / 2; ++k) {
        nv12.push_back(c.u);
        nv12.push_back(c.v);
      }
      const auto rgba = to_rgba(nv12, w, h, w, path);
      for (std::size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ((std::array<std::uint8_t, 4>{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]}),
                  (std::array<std::uint8_t, 4>{c.level, c.level, c.level, 255}))
            << i / 4;
      }
    }
  }
}

TEST(Nv12ToRgba, PixelPairsShareChromaAndRowsFollowTheStride) {
  // 4 × 2 at stride 6, with junk in the padding: pixels 0/1 share (U, V) at
  // offsets 0/1 of the chroma row, pixels 2/3 those at 2/3; both rows share it.
  const std::uint32_t w = 4, h = 2, stride = 6;
  // Chroma starts at stride * h = 12, not at w * h = 8. A padding 9 taken for luma lies below
  // black's 16 and could not give the expected 128.
  const std::vector<std::uint8_t> nv12 = {126, 126, 126, 126, 9, 9,  //
                                          126, 126, 126, 126, 9, 9,  //
                                          128, 128, 240, 16,  9, 9};
  const auto rgba = nv12_to_rgba(nv12, w, h, stride);
  ASSERT_EQ(rgba.size(), 32u);
  // C = 110 × 1.164 = 128.04; (U, V) = (240, 16): D = 112, E = −112.
  // R = −112 × 1.596 + C < 0 → 0; G = 91.056 + (−43.904 + 128.04) = 175.19 → 175;
  // B = C + 225.9 > 255 → 255.
  const std::vector<std::uint8_t> expected_row = {128, 128, 128, 255, 128, 128, 128, 255,
                                                  0,   175, 255, 255, 0,   175, 255, 255};
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 16), expected_row);
  EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin() + 16, rgba.end()), expected_row);
}

TEST(Nv12ToRgba, ShortDataOrNarrowStrideGivesNoPicture) {
  struct Case {
    const char* name;
    std::uint32_t w, h, stride;
    std::size_t length;
  };
  // Only the first case lacks data. The other two have 64 bytes where the same formula asks for 20
  // and 16, so the stride alone must cause the refusal.
  const Case cases[] = {
      // Needs stride × (h + (h − 1) / 2) + the last U/V pair: 8 × 4 + 4.
      {"one byte short", 4, 3, 8, 35},
      {"stride below width", 8, 2, 6, 64},
      // An odd width's last pixel reads the V byte one past the width.
      {"odd width at stride = width", 5, 2, 5, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> nv12(c.length, 128);
    EXPECT_TRUE(nv12_to_rgba(nv12, c.w, c.h, c.stride).empty());
  }
  // The first case with its missing byte added: 8 * (3 + 1) + 4 = 36 bytes are enough.
  std::vector<std::uint8_t> exact(36, 128);
  EXPECT_EQ(nv12_to_rgba(exact, 4, 3, 8).size(), 48u);
}

TEST(Nv12ToRgba, EveryVectorPathMatchesTheScalarReference) {
  struct Size {
    std::uint32_t w, h, stride;
  };
  // Odd widths get a stride of at least w + 1, which leaves room for the last V byte. Strides of
  // 40 and 300 add padding that the vector loops must step over.
  const std::array<Size, 8> sizes = {{{1, 1, 2},
                                      {2, 2, 2},
                                      {5, 3, 6},
                                      {16, 2, 16},
                                      {33, 5, 40},
                                      {64, 4, 64},
                                      {127, 3, 128},
                                      {258, 6, 300}}};
  for (SimdPath path : {SimdPath::Sse41, SimdPath::Avx2, SimdPath::Avx512}) {
    if (!simd_path_supported(path)) {
      GTEST_LOG_(INFO) << "CPU lacks " << simd_path_name(path);
      continue;
    }
    for (const Size& s : sizes) {
      for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(std::string(simd_path_name(path)) + " " + std::to_string(s.w) + "x" +
                     std::to_string(s.h) + (kind == 0 ? " random" : " edge"));
        const std::size_t n = nv12_bytes_needed(s.w, s.h, s.stride);
        // Without this, a size of zero would leave the two paths with no input to compare.
        ASSERT_GT(n, 0u);
        // Exactly the bytes needed: loads must not run past them (ASan).
        const auto nv12 = kind == 0 ? random_bytes(n, s.w * 7 + s.h) : edge_bytes(n, s.w * 3 + s.h);
        EXPECT_EQ(to_rgba(nv12, s.w, s.h, s.stride, path),
                  to_rgba(nv12, s.w, s.h, s.stride, SimdPath::Scalar));
      }
    }
  }
}

}  // namespace
}  // namespace vesk
