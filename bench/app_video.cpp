// Fragmenting a 100 KB encoded frame into datagrams and reassembling it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <numeric>

#include "app/src/protocol/frame_assembly.h"
#include "app/src/protocol/video_datagram.h"

namespace vesk {
namespace {

// Times cutting an encoded frame into datagrams, rebuilding frames from them, and both together,
// plus the cost of datagrams whose frames never complete. FrameAssembly takes the datagrams one by
// one and hands finished frames to this sink, which accepts each one and only adds up its bytes.
// The reassembly loops give each frame a new, growing id.
class CountingSink final : public AssemblySink {
 public:
  OfferResult offer_frame(EncodedFrame frame) override {
    bytes += frame.data.size();
    return OfferResult::Taken;
  }
  void send_keyframe_request() override {}
  std::size_t bytes = 0;
};

EncodedFrame frame_of(std::size_t size) {
  EncodedFrame frame{std::vector<std::uint8_t>(size), 1920, 1080, CursorPos{0.5f, 0.5f}};
  // The byte counter wraps after 255, so the data repeats 0 to 255.
  std::iota(frame.data.begin(), frame.data.end(), std::uint8_t{0});
  // An IDR slice up front: the viewer delivers nothing before a keyframe.
  const std::uint8_t idr[] = {0, 0, 0, 1, 0x65};
  // Overwrites the first five bytes, so `size` must be at least 5.
  std::copy(std::begin(idr), std::end(idr), frame.data.begin());
  return frame;
}

void BM_FragmentFrame(benchmark::State& state) {
  const EncodedFrame frame = frame_of(static_cast<std::size_t>(state.range(0)));
  std::uint32_t id = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fragment_video_frame(++id, frame, CHUNK_PAYLOAD_MAX));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ReassembleFrame(benchmark::State& state) {
  const EncodedFrame frame = frame_of(static_cast<std::size_t>(state.range(0)));
  std::vector<std::vector<Datagram>> frames;
  const std::uint32_t distinct = 64;
  // Cut before the timed loop: 64 ready sets are reused, leaving only the id rewrite and
  // reassembly to be timed.
  for (std::uint32_t id = 1; id <= distinct; ++id) frames.push_back(fragment_video_frame(id, frame, CHUNK_PAYLOAD_MAX));
  FrameAssembly assembly(FrameAssembly::Clock::now());
  CountingSink sink;
  // Read once, so the loop pays for no clock calls and the assembly sees no time pass.
  const auto now = FrameAssembly::Clock::now();
  std::uint32_t round = 0;
  for (auto _ : state) {
    // Frame ids keep growing so every round is a new frame.
    const std::uint32_t offset = round++ / distinct * distinct;
    for (auto& d : frames[(round - 1) % distinct]) {
      // `round` has already moved on, hence the minus one. In the 65th iteration offset is 64 and
      // the slot is 0, giving id 65 where that set last carried 1.
      const std::uint32_t id = offset + (round - 1) % distinct + 1;
      // Writes the id in place, low byte first, into bytes 1 to 4 of the datagram: 300 becomes
      // 0x2C, 0x01, 0, 0. This must match the header layout that fragment_video_frame writes.
      d[1] = static_cast<std::uint8_t>(id);
      d[2] = static_cast<std::uint8_t>(id >> 8);
      d[3] = static_cast<std::uint8_t>(id >> 16);
      d[4] = static_cast<std::uint8_t>(id >> 24);
      assembly.on_datagram(d, now, sink);
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_FragmentAndReassemble(benchmark::State& state) {
  const EncodedFrame frame = frame_of(static_cast<std::size_t>(state.range(0)));
  FrameAssembly assembly(FrameAssembly::Clock::now());
  CountingSink sink;
  const auto now = FrameAssembly::Clock::now();
  std::uint32_t id = 0;
  for (auto _ : state) {
    for (const auto& d : fragment_video_frame(++id, frame, CHUNK_PAYLOAD_MAX)) assembly.on_datagram(d, now, sink);
  }
  // Passes only if the sink received as many bytes as went in, so a run that dropped frames
  // reports an error instead of a speed.
  if (sink.bytes != static_cast<std::size_t>(state.iterations()) * frame.data.size()) state.SkipWithError("lost frames");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A host sending ten-byte datagrams, each under a new frame id announcing
// `chunk_count` chunks: what the reassembly pays per datagram.
void BM_RotatingFrameIds(benchmark::State& state) {
  FrameAssembly assembly(FrameAssembly::Clock::now());
  CountingSink sink;
  const auto now = FrameAssembly::Clock::now();
  const auto count = static_cast<std::uint16_t>(state.range(0));
  std::uint32_t id = 0;
  for (auto _ : state) {
    Datagram d;
    VideoChunkHeader{++id, count, 0}.write_to(d);
    d.push_back(0);
    assembly.on_datagram(d, now, sink);
  }
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FragmentFrame)->Arg(100'000);
// 65,535 is the largest count the 16-bit cast keeps; 2 is the smallest that a single chunk leaves
// incomplete.
BENCHMARK(BM_RotatingFrameIds)->Arg(65'535)->Arg(2);
BENCHMARK(BM_ReassembleFrame)->Arg(100'000);
BENCHMARK(BM_FragmentAndReassemble)->Arg(100'000)->Arg(10'000);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
