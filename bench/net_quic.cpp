// QUIC transport on loopback: handshake time, datagram goodput with video-sized
// payloads, stream throughput.

#include <benchmark/benchmark.h>

#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>

#include "base/runtime.h"
#include "bench/stream_transfer.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// Measures handshakes, datagram goodput and stream throughput between a QUIC client and server
// that live in one process and talk over loopback. The endpoints bind to port 0, so the system
// picks free ports, and the client asks the server endpoint for its real address. Each benchmark
// builds its own runtime, identity and endpoints before the timed loop. The handshake case
// connects anew in every iteration, while the other two connect once and reuse that connection.
asio::ip::udp::endpoint loopback() { return {asio::ip::address_v4::loopback(), 0}; }

struct Bench {
  explicit Bench(std::size_t threads) {
    runtime = std::move(Runtime::create(threads)).value();
    identity = std::move(generate_identity()).value();
    server = std::move(server_endpoint(runtime->executor(), identity, loopback())).value();
    client = std::move(client_endpoint(runtime->executor(), loopback())).value();
    config = std::move(client_config(identity.fingerprint)).value();
  }

  // Starts the client side first, then awaits the server's accept and the client's completion. The
  // client's connection comes first in the pair, the server's second.
  asio::awaitable<std::pair<Connection, Connection>> connect() {
    auto connecting = client.connect(config, server.local_address(), SERVER_NAME);
    auto accepted = co_await accept_connection(server);
    auto established = co_await connecting->established();
    co_return std::pair{std::move(established).value(), std::move(accepted).value()};
  }

  // Declared first and so destroyed last, after the endpoints that were created on its executor.
  std::unique_ptr<Runtime> runtime;
  Identity identity;
  Endpoint server;
  Endpoint client;
  ClientConfig config;
};

void BM_Handshake(benchmark::State& state) {
  Bench b(2);
  for (auto _ : state) {
    auto pair = b.runtime->block_on(b.connect());
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requeues the coroutine behind work already waiting on the executor, so others get a turn.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// One runtime thread carries both ends; the sender offers datagrams as fast as
// it can and the count is what the receiver actually got.
void BM_DatagramGoodput(benchmark::State& state) {
  Bench b(1);
  auto [c, s] = b.runtime->block_on(b.connect());
  constexpr std::size_t PAYLOAD = 1150;
  const std::vector<std::uint8_t> datagram(PAYLOAD, 0x5a);
  std::uint64_t received_bytes = 0;
  double seconds = 0;
  std::atomic<std::uint64_t> counted{0};
  // The lambda captures nothing and takes its state as parameters, because those are copied into
  // the coroutine frame while captures would die with the temporary lambda.
  auto receiver = spawn(b.runtime->executor(),
                        [](Connection conn, std::atomic<std::uint64_t>* bytes) -> asio::awaitable<void> {
                          for (;;) {
                            auto d = co_await conn.read_datagram();
                            if (!d) co_return;
                            *bytes += d->size();
                          }
                        }(c, &counted));
  for (auto _ : state) {
    const auto before = counted.load();
    const auto start = Clock::now();
    b.runtime->block_on([](Connection host, const std::vector<std::uint8_t>* d) -> asio::awaitable<void> {
      // Each iteration lasts about 500 ms by design, so the goodput counter is the result here,
      // not the time.
      const auto until = Clock::now() + std::chrono::milliseconds(500);
      while (Clock::now() < until) {
        // A refused datagram is simply dropped, as only received bytes count. The yield after each
        // burst of 16 is essential: with one thread, the receiver could not run otherwise.
        for (int i = 0; i < 16; ++i) (void)host.send_datagram(*d);
        co_await yield();
      }
    }(s, &datagram));
    received_bytes += counted.load() - before;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  // The receiver loops until a read fails, so it has to be stopped explicitly.
  receiver.abort();
  // 125,000,000 bytes in 2 s give 500 Mbit/s.
  state.counters["goodput_Mbit_s"] = static_cast<double>(received_bytes) * 8 / seconds / 1e6;
  state.counters["lost_packets"] = static_cast<double>(s.stats().lost_packets);
}
BENCHMARK(BM_DatagramGoodput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

void BM_StreamThroughput(benchmark::State& state) {
  Bench b(2);
  auto [c, s] = b.runtime->block_on(b.connect());
  // 32 MiB, or 33,554,432 bytes, per iteration.
  constexpr std::size_t TOTAL = 32 << 20;
  for (auto _ : state) b.runtime->block_on(transfer_one_stream(c, s, TOTAL));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TOTAL);
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
