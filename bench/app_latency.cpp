// Encoder output to decoder input over loopback QUIC: synthetic frames at 15
// per second sized for a bit rate go through the host's video sender as
// datagrams and through the viewer's reassembly; each frame carries its send
// time, and the time it comes out of reassembly gives its latency.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/src/host/capture_encode.h"
#include "app/src/host/video_sender.h"
#include "app/src/protocol/frame_assembly.h"
#include "base/channel.h"
#include "base/runtime.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
// Used both as the number of frames sent per run and as the total at which the receiving loop
// stops.
constexpr int kFrames = 30;

// Sender and receiver share one process, so readings of this steady clock can be subtracted
// directly, with no offset between machines.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Turns each reassembled frame into a latency in microseconds by subtracting the time stored in
// its first eight bytes from the current time.
class LatencySink final : public AssemblySink {
 public:
  OfferResult offer_frame(EncodedFrame frame) override {
    std::int64_t sent = 0;
    // Copied out rather than read through a cast pointer, because a byte buffer promises no
    // alignment for a 64-bit integer.
    std::memcpy(&sent, frame.data.data(), sizeof sent);
    latencies_us.push_back(static_cast<double>(now_ns() - sent) / 1000.0);
    return OfferResult::Taken;
  }
  void send_keyframe_request() override { ++requests; }
  std::vector<double> latencies_us;
  int requests = 0;
};

// The viewer's datagram loop, until every frame came out or went missing.
asio::awaitable<void> receive_frames(Connection viewer, LatencySink* sink) {
  FrameAssembly assembly(FrameAssembly::Clock::now());
  // A keyframe request stands for a missing frame, so 28 frames and 2 requests also end the loop
  // at 30.
  while (sink->latencies_us.size() + static_cast<std::size_t>(sink->requests) < kFrames) {
    auto d = co_await timeout(std::chrono::seconds(2), viewer.read_datagram());
    // The outer result is the timeout's and the inner one the read's; either failing ends the run
    // with the latencies gathered so far.
    if (!d || !*d) co_return;
    assembly.on_datagram(**d, FrameAssembly::Clock::now(), *sink);
  }
}

// Members are destroyed in reverse order, so connections and endpoints go before the runtime whose
// executor the endpoints were created on.
struct Link {
  std::unique_ptr<Runtime> runtime;
  Endpoint server;
  Endpoint client;
  Connection host;
  Connection viewer;
};

Result<Link> open_link() {
  Link link;
  VESK_TRY_ASSIGN(link.runtime, Runtime::create(4));
  VESK_TRY_ASSIGN(const Identity identity, generate_identity());
  // Port 0 lets the system pick a free port; the client reads the server's real one back from
  // local_address().
  const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  VESK_TRY_ASSIGN(link.server, server_endpoint(link.runtime->executor(), identity, loopback));
  VESK_TRY_ASSIGN(link.client, client_endpoint(link.runtime->executor(), loopback));
  VESK_TRY_ASSIGN(const ClientConfig config, client_config(identity.fingerprint));
  VESK_TRY_ASSIGN(Connecting connecting,
                  link.client.connect(config, {asio::ip::address_v4::loopback(), link.server.local_address().port()},
                                      "vesk"));
  // Both ends of the handshake are awaited together, since each needs the other to progress. The
  // temporary closure, which captures by reference, lives until block_on returns.
  auto both = link.runtime->block_on([&]() -> asio::awaitable<std::pair<Result<Connection>, Result<Connection>>> {
    using asio::experimental::awaitable_operators::operator&&;
    auto [h, v] = co_await (accept_connection(link.server) && connecting.established());
    co_return std::pair<Result<Connection>, Result<Connection>>{std::move(h), std::move(v)};
  }());
  VESK_TRY_ASSIGN(link.host, std::move(both.first));
  VESK_TRY_ASSIGN(link.viewer, std::move(both.second));
  return link;
}

// Rounds to the nearest rank: with 30 values, 0.50 gives index 15 and 0.99 gives 29, the largest.
// The empty check must come first, because size() - 1 would wrap around. The vector is taken by
// value so sorting leaves the caller's order alone.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

void BM_EncoderToDecoderLatency(benchmark::State& state) {
  auto link = open_link();
  if (!link) {
    state.SkipWithError(link.error().message().c_str());
    return;
  }
  const auto bitrate = static_cast<std::size_t>(state.range(0));
  // Bits per second to bytes per frame: 1,000,000 / 8 / 15 gives 8,333. It must stay at least 12,
  // for the time stamp and the four IDR bytes written into each frame.
  const std::size_t frame_bytes = bitrate / 8 / ENCODER_FPS;
  LatencySink sink;
  for (auto _ : state) {
    sink = LatencySink{};
    auto [tx, rx] = bounded_channel<EncodedFrame>(FRAME_CHANNEL_CAPACITY);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto sender = spawn(link->runtime->executor(), send_video_datagrams(link->host, std::move(rx), stop));
    auto receiver = spawn(link->runtime->executor(), receive_frames(link->viewer, &sink));
    // The capture thread's part: one frame per interval, blocking send.
    std::thread producer([&, tx = std::move(tx)]() mutable {
      for (int i = 0; i < kFrames; ++i) {
        const auto t0 = Clock::now();
        EncodedFrame frame{std::vector<std::uint8_t>(frame_bytes, 0x41), 1920, 1080, std::nullopt};
        // Stamped before the blocking send, so time spent waiting for room in the channel counts
        // as latency.
        const std::int64_t sent = now_ns();
        std::memcpy(frame.data.data(), &sent, sizeof sent);
        // An IDR slice after the time stamp: the viewer delivers nothing
        // before a keyframe.
        const std::uint8_t idr[] = {0, 0, 1, 0x65};
        std::memcpy(frame.data.data() + sizeof sent, idr, sizeof idr);
        if (!tx.blocking_send(std::move(frame))) return;
        // Measured from t0, so time spent building and sending the frame comes out of the pause
        // and doesn't slow the frame rate.
        std::this_thread::sleep_until(t0 + FRAME_INTERVAL);
      }
    });
    // The sender is aborted last, because queued frames may still need sending after the producer
    // ends. The receiver is joined first, as it writes to the sink that the counters read.
    producer.join();
    link->runtime->block_on(receiver.join());
    sender.abort();
  }
  state.counters["p50_us"] = percentile(sink.latencies_us, 0.50);
  state.counters["p99_us"] = percentile(sink.latencies_us, 0.99);
  state.counters["frames"] = static_cast<double>(sink.latencies_us.size());
  state.counters["frame_bytes"] = static_cast<double>(frame_bytes);
}

// The work runs on other threads, so wall time is reported instead of the calling thread's CPU
// time.
BENCHMARK(BM_EncoderToDecoderLatency)
    ->Arg(1'000'000)->Arg(2'000'000)->Arg(4'000'000)->Arg(6'000'000)->Arg(8'000'000)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
