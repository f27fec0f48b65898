// Colour conversions against libyuv, and the H.264 encoder and decoder per
// 1080p frame. Run: build/bench/bench_hwvideo_codec
// With VESK_BENCH_DUMP_DIR set, the encode and decode benchmarks also write
// their input (frames.bgra, stream.h264) there, so scripts/bench-pipeline.sh
// can run ffmpeg on exactly the same pictures.
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hwvideo/src/capture/desktop_capturer.h"
#include "hwvideo/src/decode/h264_decoder.h"
#include "hwvideo/src/decode/nv12_to_rgba.h"
#include "hwvideo/src/encode/bgra_to_nv12.h"
#include "hwvideo/src/encode/h264_encoder.h"

namespace vesk {
namespace {

constexpr std::uint32_t W = 1920;
constexpr std::uint32_t H = 1080;

// A desktop-like picture: a gradient background, a flat window whose position
// follows `frame`, and a block of fine detail.
std::vector<std::uint8_t> desktop_picture(std::uint32_t frame) {
  std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
  const std::uint32_t wx = 200 + (frame * 16) % 800;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * W + x) * 4;
      p[0] = static_cast<std::uint8_t>(60 + x / 16);
      p[1] = static_cast<std::uint8_t>(40 + y / 8);
      p[2] = static_cast<std::uint8_t>(90);
      if (x >= wx && x < wx + 700 && y >= 200 && y < 700) {
        const bool text = (y / 14) % 2 == 0 && ((x * 7 + y * 3 + frame) % 11) < 4;
        p[0] = p[1] = p[2] = text ? 20 : 235;
      }
      p[3] = 0;
    }
  }
  return px;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Writes `parts` one after another to $VESK_BENCH_DUMP_DIR/name, when set.
void dump(const char* name, const std::vector<std::vector<std::uint8_t>>& parts) {
  const char* dir = std::getenv("VESK_BENCH_DUMP_DIR");
  if (dir == nullptr) return;
  std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
  for (const auto& p : parts)
    out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
}

void BM_BgraToNv12(benchmark::State& state) {
  const auto path = static_cast<SimdPath>(state.range(0));
  if (!simd_path_supported(path)) {
    state.SkipWithError("path not supported by this CPU");
    return;
  }
  state.SetLabel(std::string(simd_path_name(path)));
  const auto bgra = random_bytes(std::size_t{W} * H * 4);
  std::vector<std::uint8_t> nv12(nv12_size(W, H));
  for (auto _ : state) {
    bgra_to_nv12_into(bgra, W, H, nv12, path);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_BgraToNv12)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_LibyuvArgbToNv12(benchmark::State& state) {
  const auto bgra = random_bytes(std::size_t{W} * H * 4);
  std::vector<std::uint8_t> nv12(nv12_size(W, H));
  for (auto _ : state) {
    libyuv::ARGBToNV12(bgra.data(), W * 4, nv12.data(), W, nv12.data() + W * H, W, W, H);
    benchmark::DoNotOptimize(nv12.data());
  }
}
BENCHMARK(BM_LibyuvArgbToNv12)->Unit(benchmark::kMillisecond);

void BM_Nv12ToRgba(benchmark::State& state) {
  const auto path = static_cast<SimdPath>(state.range(0));
  if (!simd_path_supported(path)) {
    state.SkipWithError("path not supported by this CPU");
    return;
  }
  state.SetLabel(std::string(simd_path_name(path)));
  const auto nv12 = random_bytes(nv12_size(W, H));
  std::vector<std::uint8_t> rgba(std::size_t{W} * H * 4);
  for (auto _ : state) {
    nv12_to_rgba_into(nv12, W, H, W, rgba, path);
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_Nv12ToRgba)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_LibyuvNv12ToAbgr(benchmark::State& state) {
  const auto nv12 = random_bytes(nv12_size(W, H));
  std::vector<std::uint8_t> rgba(std::size_t{W} * H * 4);
  for (auto _ : state) {
    libyuv::NV12ToABGR(nv12.data(), W, nv12.data() + W * H, W, rgba.data(), W * 4, W, H);
    benchmark::DoNotOptimize(rgba.data());
  }
}
BENCHMARK(BM_LibyuvNv12ToAbgr)->Unit(benchmark::kMillisecond);

// What the capture thread spends per picture: conversion and encoding.
void BM_Encode1080p(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::uint32_t i = 0; i < 8; ++i) pictures.push_back(desktop_picture(i));
  dump("frames.bgra", pictures);
  auto encoder = create_h264_encoder(W, H, 15, 6'000'000);
  if (!encoder) {
    state.SkipWithError(encoder.error().describe().c_str());
    return;
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    auto packets = (*encoder)->encode(pictures[i++ % pictures.size()]);
    if (!packets) {
      state.SkipWithError(packets.error().describe().c_str());
      return;
    }
    for (const auto& p : *packets) bytes += p.size();
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}
// CPU time of the whole process: the codec's worker threads count too.
BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// What the viewer's decoder thread spends per access unit: decoding and RGBA.
void BM_DecodeToRgba1080p(benchmark::State& state) {
  auto encoder = create_h264_encoder(W, H, 15, 6'000'000);
  if (!encoder) {
    state.SkipWithError(encoder.error().describe().c_str());
    return;
  }
  // One IDR then inter pictures; the loop starts over at the IDR.
  std::vector<std::vector<std::uint8_t>> units;
  for (std::uint32_t i = 0; i < 30; ++i) {
    auto packets = (*encoder)->encode(desktop_picture(i));
    if (!packets) return;
    std::vector<std::uint8_t> au;
    for (const auto& p : *packets) au.insert(au.end(), p.begin(), p.end());
    units.push_back(std::move(au));
  }
  dump("stream.h264", units);
  auto decoder = create_h264_decoder(W, H);
  if (!decoder) {
    state.SkipWithError(decoder.error().describe().c_str());
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto frames = (*decoder)->decode(units[i++ % units.size()]);
    if (!frames) {
      state.SkipWithError(frames.error().describe().c_str());
      return;
    }
    benchmark::DoNotOptimize(frames->data());
  }
}
BENCHMARK(BM_DecodeToRgba1080p)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The host's capture thread per new desktop image: capture, conversion and
// encoding, on the display in $DISPLAY. scripts/bench-pipeline.sh plays moving
// pictures on a private Xvfb for it; without a display it is skipped.
void BM_HostPipeline(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY");
    return;
  }
  auto capturer = create_desktop_capturer();
  if (!capturer) {
    state.SkipWithError(capturer.error().describe().c_str());
    return;
  }
  std::unique_ptr<H264Encoder> encoder;
  for (auto _ : state) {
    std::optional<CapturedFrame> frame;
    for (int tries = 0; !frame && tries < 50; ++tries) {
      auto captured = (*capturer)->capture(60);
      if (!captured) {
        state.SkipWithError(captured.error().describe().c_str());
        return;
      }
      frame = std::move(*captured);
    }
    if (!frame) {
      state.SkipWithError("the screen does not change");
      return;
    }
    if (!encoder) {
      auto made = create_h264_encoder(frame->width, frame->height, 15, 6'000'000);
      if (!made) {
        state.SkipWithError(made.error().describe().c_str());
        return;
      }
      encoder = std::move(made).value();
    }
    auto packets = encoder->encode(frame->bgra);
    if (!packets) {
      state.SkipWithError(packets.error().describe().c_str());
      return;
    }
    benchmark::DoNotOptimize(packets->data());
  }
}
BENCHMARK(BM_HostPipeline)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(60);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
