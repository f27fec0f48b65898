// How long the rightful viewer waits while one address attacks a direct host.
// A real direct host listens on loopback; the attacker's endpoint is bound to
// 127.0.0.2 and the owner's to 127.0.0.3, so the host sees two sources. Each
// benchmark runs one attack and then times the owner's logins (connect,
// Hello, right password, AuthResult "tamam") while the attack goes on:
//   0  64 connections that complete their handshakes and then say nothing
//   1  a password guesser that the login throttle is already holding back
//   2  several hundred handshakes that answer Retry and then go silent
// A login not answered within 30 s is given up: counter gave_up = 1 and
// owner_ms = 30000 stand for "> 30 s".

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/src/host/direct_host.h"
#include "app/src/protocol/framing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "bench/login_exchange.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"
#include "net/src/lib/udp_socket.h"
#include "tests/support/retry_only_socket.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 30s;
constexpr int kOwnerLogins = 3;
const asio::ip::address kAttacker = asio::ip::make_address("127.0.0.2");
const asio::ip::address kOwner = asio::ip::make_address("127.0.0.3");

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  return socket.local_endpoint().port();
}

class AttackBench {
 public:
  AttackBench() {
    log::net().set_level(spdlog::level::off);
    runtime_ = std::move(Runtime::create(4)).value();
    port_ = free_udp_port();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    HostSessionOptions session;
    // A login that gets in ends at the monitor list: only the login counts.
    session.media.list_monitors = [] { return Result<std::vector<DesktopMonitor>>(Error("ölçüm")); };
    host_ = start_direct_host(port_, "123456", HostEnvironment{dir_, std::move(session)});
    pin_ = *parse_hex32(host_.device_code);
    host_addr_ = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port_);
    attacker_ = std::move(client_endpoint(runtime_->executor(), {kAttacker, 0})).value();
    owner_ = std::move(client_endpoint(runtime_->executor(), {kOwner, 0})).value();
    std::this_thread::sleep_for(200ms);  // the host binds
  }
  ~AttackBench() {
    attacking_->store(false);
    host_.stop->store(true);
    for (auto& t : tasks_) t.abort();
    held_.clear();
    runtime_->block_on(drain());
    tasks_.clear();
    attacker_ = {};
    owner_ = {};
    half_open_ = {};
    runtime_.reset();
    // The host thread ends within its stop poll.
    for (int i = 0; i < 100 && host_.status.use_count() > 1; ++i) std::this_thread::sleep_for(50ms);
    std::filesystem::remove_all(dir_);
  }

  void silent_connections(int count) { held_ = runtime_->block_on(open_silent(count)); }

  // Guesses until the throttle makes the guesser wait `warm` worth of
  // failures, then keeps guessing in the background.
  void start_guessing(int failures_before) {
    auto answered = std::make_shared<std::atomic<int>>(0);
    tasks_.push_back(spawn(runtime_->executor(), guess(answered)));
    const auto start = Clock::now();
    while (answered->load() < failures_before && Clock::now() - start < 60s)
      std::this_thread::sleep_for(50ms);
  }

  void start_half_open(int per_batch) {
    auto udp = std::move(bind_udp_socket(runtime_->executor(), {kAttacker, 0})).value();
    half_open_ = std::move(client_endpoint_on(runtime_->executor(),
                                              std::make_shared<test::RetryOnlySocket>(std::move(udp))))
                     .value();
    tasks_.push_back(spawn(runtime_->executor(), half_open_batches(per_batch)));
    std::this_thread::sleep_for(500ms);  // the first batch reaches the host and gets its Retry
  }

  // One login of the owner; none when it was not answered "tamam" in time.
  std::optional<Clock::duration> owner_login() {
    const auto start = Clock::now();
    auto answered = runtime_->block_on(timeout(kGiveUp, log_in(owner_, "123456")));
    if (!answered || !*answered) return std::nullopt;
    const auto took = Clock::now() - start;
    std::this_thread::sleep_for(300ms);  // its session ends at the monitor list
    return took;
  }

 private:
  asio::awaitable<std::vector<Connection>> open_silent(int count) {
    auto config = client_config(pin_);
    std::vector<Connecting> connecting;
    for (int i = 0; i < count; ++i) {
      auto c = attacker_.connect(*config, host_addr_, SERVER_NAME);
      if (c) connecting.push_back(std::move(c).value());
    }
    std::vector<Connection> open;
    const auto deadline = Clock::now() + 10s;
    for (auto& c : connecting) {
      auto established = co_await timeout(std::max<Clock::duration>(deadline - Clock::now(), 1ms),
                                          c.established());
      if (established && *established) open.push_back(std::move(established)->value());
    }
    co_return open;
  }

  // A whole login on a fresh connection; true when answered "tamam".
  asio::awaitable<bool> log_in(Endpoint& from, std::string password) {
    auto exchange = bench::exchange_login(from, pin_, host_addr_, std::move(password));
    co_return (co_await std::move(exchange)).value_or(false);
  }

  asio::awaitable<void> guess(std::shared_ptr<std::atomic<int>> answered) {
    while (attacking_->load()) {
      auto attempt = timeout(kGiveUp, log_in(attacker_, "000000"));
      [[maybe_unused]] const auto done = co_await std::move(attempt);
      ++*answered;
    }
  }

  asio::awaitable<void> half_open_batches(int per_batch) {
    auto config = client_config(pin_);
    while (attacking_->load()) {
      std::vector<Connecting> batch;
      for (int i = 0; i < per_batch; ++i) {
        auto c = half_open_.connect(*config, host_addr_, SERVER_NAME);
        if (c) batch.push_back(std::move(c).value());
      }
      // Again once the host has given up on this batch.
      co_await sleep(10s);
    }
  }

  asio::awaitable<void> drain() {
    attacker_.close(0, "");
    owner_.close(0, "");
    if (half_open_) half_open_.close(0, "");
    co_await timeout(CLOSE_FLUSH_LIMIT, attacker_.closes_sent());
  }

  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::filesystem::path dir_;
  DirectHostHandle host_;
  Fingerprint pin_{};
  asio::ip::udp::endpoint host_addr_;
  Endpoint attacker_;
  Endpoint owner_;
  Endpoint half_open_;
  std::vector<Connection> held_;
  std::vector<TaskHandle<void>> tasks_;
  std::shared_ptr<std::atomic<bool>> attacking_ = std::make_shared<std::atomic<bool>>(true);
};

void report(benchmark::State& state, const std::vector<std::optional<Clock::duration>>& logins) {
  std::vector<double> ms;
  bool gave_up = false;
  for (const auto& l : logins) {
    if (!l) {
      gave_up = true;
      ms.push_back(std::chrono::duration<double, std::milli>(kGiveUp).count());
    } else {
      ms.push_back(std::chrono::duration<double, std::milli>(*l).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.SetIterationTime(ms[ms.size() / 2] / 1000.0);
  state.counters["owner_ms"] = ms[ms.size() / 2];
  state.counters["owner_worst_ms"] = ms.back();
  state.counters["gave_up"] = gave_up ? 1 : 0;
}

// Owner logins until the first one that is given up (the rest would only
// wait the same way).
std::vector<std::optional<Clock::duration>> owner_logins(AttackBench& bench) {
  std::vector<std::optional<Clock::duration>> logins;
  for (int i = 0; i < kOwnerLogins; ++i) {
    logins.push_back(bench.owner_login());
    if (!logins.back()) break;
  }
  return logins;
}

void BM_OwnerLoginUnderAttack(benchmark::State& state) {
  for (auto _ : state) {
    AttackBench bench;
    switch (state.range(0)) {
      case 0:
        bench.silent_connections(64);
        break;
      case 1:
        // 3 free failures, then waits of 1, 2 and 4 s: the next one waits 8 s.
        bench.start_guessing(6);
        break;
      default:
        bench.start_half_open(400);
        break;
    }
    report(state, owner_logins(bench));
  }
}
BENCHMARK(BM_OwnerLoginUnderAttack)
    ->ArgName("attack")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The owner's login with nobody attacking, for comparison.
void BM_OwnerLoginAlone(benchmark::State& state) {
  for (auto _ : state) {
    AttackBench bench;
    report(state, owner_logins(bench));
  }
}
BENCHMARK(BM_OwnerLoginAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
