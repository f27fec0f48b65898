// Encode/decode throughput of session messages.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "app/src/protocol/message.h"

namespace {

using vesk::InputEvent;
using vesk::Message;

// Measures how fast session messages are encoded and decoded, with one benchmark for each
// direction over the same five samples. The benchmark argument picks both the message built here
// and its label in kNames, so the cases, the names and the registered range must stay in step.
// Both report messages and encoded bytes per second.
Message sample(int which) {
  switch (which) {
    case 0:
      return Message{Message::Input{InputEvent{InputEvent::MouseMove{0.5f, 0.25f}}}};
    case 1:
      return Message{Message::Input{InputEvent{InputEvent::Text{"merhaba dünya, ğüşiöç"}}}};
    case 2:
      return Message{
          Message::Hello{vesk::PROTOCOL_VERSION, vesk::Role::Viewer, "calisma-masasi-01"}};
    case 3:
      return Message{Message::MonitorList{{{0, "DP-1", 2560, 1440, true},
                                           {1, "HDMI-1", 1920, 1080, false},
                                           {2, "eDP-1", 1920, 1200, false}}}};
    default:
      return Message{Message::VideoFrame{0, 1920, 1080, vesk::VideoFormat::H264,
                                         std::vector<std::uint8_t>(64 * 1024, 0x42),
                                         std::pair{0.5f, 0.5f}}};
  }
}

const char* kNames[] = {"mouse_move", "text", "hello", "monitor_list", "video_frame_64k"};

void BM_Encode(benchmark::State& state) {
  const Message m = sample(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = vesk::encode_message(m);
    // Sizes are summed from the real output, so the byte rate covers the encoded form rather than
    // the in-memory one.
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(kNames[state.range(0)]);
}

void BM_Decode(benchmark::State& state) {
  // Encoded once before the timed loop, so only decoding is measured.
  const auto body = *vesk::encode_message(sample(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto m = vesk::decode_message(body);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(kNames[state.range(0)]);
}

// Both ends are included: 0 to 4 gives five runs, and 4 reaches the default case, the 64 KiB
// frame.
BENCHMARK(BM_Encode)->DenseRange(0, 4);
BENCHMARK(BM_Decode)->DenseRange(0, 4);

}  // namespace

BENCHMARK_MAIN();
