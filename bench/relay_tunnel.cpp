// An inner QUIC connection through two tunnel pumps and a forwarding relay on
// loopback: datagram goodput and stream throughput as the session sees them.

#include <benchmark/benchmark.h>

#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <tuple>
#include <vector>

#include "base/runtime.h"
#include "bench/stream_transfer.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"
#include "net/src/lib/udp_socket.h"
#include "net/src/tunnel/tunnel.h"
#include "net/src/tunnel/tunnel_endpoints.h"
#include "net/src/tunnel/tunnel_pump.h"
#include "relay/src/lib/relay_client.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t SESSION = 42;

// Port 0 lets the system pick a free port; connect() reads the real one back through
// server.local_address().
asio::ip::udp::endpoint loopback() { return {asio::ip::address_v4::loopback(), 0}; }

asio::awaitable<std::pair<Connection, Connection>> connect(Endpoint& client, Endpoint& server,
                                                           ClientConfig config) {
  // One coroutine plays both sides, so dialling has to start before the accept is awaited;
  // otherwise it would wait for a client that never began. The returned pair holds the client's
  // side first.
  auto connecting = client.connect(config, server.local_address(), SERVER_NAME);
  auto accepted = co_await accept_connection(server);
  auto established = co_await connecting->established();
  co_return std::pair{std::move(established).value(), std::move(accepted).value()};
}

// The relay's part: strip the session prefix and pass the rest on.
asio::awaitable<void> forward(Connection from, Connection to) {
  for (;;) {
    auto datagram = co_await from.read_datagram();
    if (!datagram) co_return;
    // A datagram shorter than the prefix would put subspan() out of range. One of exactly the
    // prefix length passes and goes on with an empty payload.
    if (datagram->size() < TUNNEL_PREFIX_LEN) continue;
    (void)to.send_datagram(std::span(*datagram).subspan(TUNNEL_PREFIX_LEN));
  }
}

// Relay endpoint, one relay link per side, the two tunnels and the inner
// connection from viewer to host.
struct Bench {
  // Built from the outside in: the relay must have an address before the links dial it, the
  // tunnels need the links, and the inner handshake needs the tunnels and both forwarders running.
  Bench() {
    runtime = std::move(Runtime::create(4)).value();
    auto ex = runtime->executor();
    const auto relay_identity = std::move(generate_identity()).value();
    const auto host_identity = std::move(generate_identity()).value();
    auto relay_config = std::move(server_config(relay_identity)).value();
    relay_config.transport = relay_transport_config();
    relay = std::move(server_endpoint_on(ex, relay_config,
                                         std::move(bind_udp_socket(ex, loopback())).value()))
                .value();
    host_end = std::move(client_endpoint(ex, loopback())).value();
    viewer_end = std::move(client_endpoint(ex, loopback())).value();
    auto link_config = std::move(client_config(relay_identity.fingerprint)).value();
    link_config.transport = relay_transport_config();
    // The two links are made one after the other, so the connection the relay accepts is the one
    // just dialled and relay_host and relay_viewer cannot be swapped.
    auto [host_link, relay_host] = runtime->block_on(connect(host_end, relay, link_config));
    auto [viewer_link, relay_viewer] = runtime->block_on(connect(viewer_end, relay, link_config));
    forwarders[0] = spawn(ex, forward(relay_host, relay_viewer));
    forwarders[1] = spawn(ex, forward(relay_viewer, relay_host));
    host_tunnel = std::move(open_host_tunnel(ex, host_link, SESSION, host_identity)).value();
    viewer_tunnel = std::move(open_viewer_tunnel(ex, viewer_link, SESSION)).value();
    // The inner client checks the host's fingerprint, not the relay's, which serves the two outer
    // links.
    auto inner_config = std::move(client_config(host_identity.fingerprint)).value();
    inner_config.transport = tunnel_transport_config();
    std::tie(viewer, host) =
        runtime->block_on(connect(viewer_tunnel.endpoint, host_tunnel.endpoint, inner_config));
  }

  // Tasks are aborted before the connections and endpoints they use are let go, and the runtime
  // goes last because everything above runs on its executor.
  ~Bench() {
    for (auto& f : forwarders) {
      f.abort();
      f = {};
    }
    host_tunnel.pump.abort();
    viewer_tunnel.pump.abort();
    host = {};
    viewer = {};
    host_tunnel = {};
    viewer_tunnel = {};
    host_end = {};
    viewer_end = {};
    relay = {};
    runtime.reset();
  }

  std::unique_ptr<Runtime> runtime;
  Endpoint relay;
  Endpoint host_end;
  Endpoint viewer_end;
  // Index 0 carries host to viewer, index 1 viewer to host.
  TaskHandle<void> forwarders[2];
  Tunnel host_tunnel;
  Tunnel viewer_tunnel;
  Connection host;
  Connection viewer;
};

// Posting puts the coroutine behind work already queued on the executor, so a busy loop that
// awaits this gives other tasks a turn.
asio::awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// The host offers video-sized datagrams as fast as it can for 500 ms; the
// count is what the viewer actually got.
void BM_TunnelDatagramGoodput(benchmark::State& state) {
  Bench b;
  // At most 1100 bytes, less if the connection allows less: a maximum of 1050 gives 1050, while
  // 1400 or no known maximum gives 1100.
  const std::size_t payload =
      std::min<std::size_t>(1100, b.host.max_datagram_size().value_or(1100));
  const std::vector<std::uint8_t> datagram(payload, 0x5a);
  // The receiver adds to this on the runtime while the benchmark's thread reads it, hence the
  // atomic.
  std::atomic<std::uint64_t> counted{0};
  auto receiver =
      spawn(b.runtime->executor(),
            [](Connection conn, std::atomic<std::uint64_t>* bytes) -> asio::awaitable<void> {
              for (;;) {
                auto d = co_await conn.read_datagram();
                if (!d) co_return;
                *bytes += d->size();
              }
            }(b.viewer, &counted));
  std::uint64_t received_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    // The total runs on across iterations, so an iteration counts by difference: 5000 before and
    // 12000 after gives 7000.
    const auto before = counted.load();
    const auto start = Clock::now();
    b.runtime->block_on(
        [](Connection host, const std::vector<std::uint8_t>* d) -> asio::awaitable<void> {
          // The deadline is checked once per burst of 16, so a run can pass 500 ms slightly; the
          // rate therefore divides by measured time.
          const auto until = Clock::now() + std::chrono::milliseconds(500);
          while (Clock::now() < until) {
            for (int i = 0; i < 16; ++i) (void)host.send_datagram(*d);
            co_await yield();
          }
        }(b.host, &datagram));
    received_bytes += counted.load() - before;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  receiver.abort();
  state.counters["payload_bytes"] = static_cast<double>(payload);
  // For example, 50,000,000 bytes in 2 s is 200 Mbit/s.
  state.counters["goodput_Mbit_s"] = static_cast<double>(received_bytes) * 8 / seconds / 1e6;
}
BENCHMARK(BM_TunnelDatagramGoodput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// 8 MiB on one stream from viewer to host.
void BM_TunnelStreamThroughput(benchmark::State& state) {
  Bench b;
  // 8,388,608 bytes, or 128 writes of 64 KiB. Keep it a multiple of 64 KiB: transfer_one_stream()
  // sends whole chunks, so another total would send more than is reported.
  constexpr std::size_t TOTAL = 8 << 20;
  for (auto _ : state) b.runtime->block_on(transfer_one_stream(b.viewer, b.host, TOTAL));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * TOTAL);
}
BENCHMARK(BM_TunnelStreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
