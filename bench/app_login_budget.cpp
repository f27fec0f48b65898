// How many password checks a direct host makes for guessers that spread over
// many addresses: four guessers, each rotating over 250 loopback addresses
// (127.1.g.1 to 127.1.g.250), each sending a wrong password on a fresh
// connection as soon as the last one is answered. Every failed check leaves
// an AuthFailed record, so the trail counts the checks.
//   0  the host-wide budget out of play: only each source's own throttle
//   1  the default budget
// Counters: checks in the first minute (burst included) and per minute after it.

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/src/host/direct_host.h"
#include "base/log.h"
#include "base/runtime.h"
#include "bench/login_exchange.h"
#include "net/src/lib/quic_endpoint.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGuessers = 4;
constexpr int kAddresses = 250;

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  return socket.local_endpoint().port();
}

asio::awaitable<void> guess(std::vector<Endpoint>& from, Fingerprint pin, asio::ip::udp::endpoint host,
                            std::shared_ptr<std::atomic<bool>> going) {
  for (std::size_t i = 0; going->load(); i = (i + 1) % from.size()) {
    auto login = bench::exchange_login(from[i], pin, host, "000000");
    [[maybe_unused]] const auto answer = co_await std::move(login);
  }
}

void BM_FailedChecksFromManyAddresses(benchmark::State& state) {
  log::net().set_level(spdlog::level::off);
  const bool budget = state.range(0) == 1;
  const auto minutes = std::chrono::minutes(state.range(1));
  for (auto _ : state) {
    auto runtime = std::move(Runtime::create(4)).value();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    HostSessionOptions session;
    LoginThrottlePolicy policy;
    if (!budget) policy.budget.burst = 1'000'000'000;
    session.login_throttle = std::make_shared<LoginThrottle>(policy);
    const std::uint16_t port = free_udp_port();
    DirectHostHandle host = start_direct_host(port, "123456", HostEnvironment{dir, std::move(session)});
    const Fingerprint pin = *parse_hex32(host.device_code);
    const asio::ip::udp::endpoint host_addr(asio::ip::address_v4::loopback(), port);
    std::this_thread::sleep_for(200ms);

    std::vector<std::vector<Endpoint>> sources(kGuessers);
    for (int g = 0; g < kGuessers; ++g) {
      for (int a = 1; a <= kAddresses; ++a) {
        const auto address = asio::ip::make_address("127.1." + std::to_string(g) + "." + std::to_string(a));
        sources[g].push_back(std::move(client_endpoint(runtime->executor(), {address, 0})).value());
      }
    }
    auto going = std::make_shared<std::atomic<bool>>(true);
    std::vector<TaskHandle<void>> guessers;
    const auto start = Clock::now();
    for (auto& from : sources) guessers.push_back(spawn(runtime->executor(), guess(from, pin, host_addr, going)));
    std::this_thread::sleep_for(1min);
    const auto first_minute = host.audit_log->next_seq();
    std::this_thread::sleep_for(minutes - 1min);
    const auto total = host.audit_log->next_seq();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    state.counters["checks_first_min"] = static_cast<double>(first_minute);
    state.counters["checks_per_min_after"] =
        static_cast<double>(total - first_minute) / static_cast<double>(minutes.count() - 1);

    going->store(false);
    for (auto& g : guessers) g.abort();
    host.stop->store(true);
    for (auto& from : sources)
      for (auto& e : from) e.close(0, "");
    sources.clear();
    guessers.clear();
    runtime.reset();
    for (int i = 0; i < 100 && host.status.use_count() > 1; ++i) std::this_thread::sleep_for(50ms);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_FailedChecksFromManyAddresses)
    ->ArgsProduct({{0, 1}, {2}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
