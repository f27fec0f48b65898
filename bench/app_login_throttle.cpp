// What the login throttle does to a password-guessing viewer: real host
// sessions over loopback QUIC, one at a time as a direct host runs them, and
// a client that sends a wrong password on a fresh connection as fast as it
// is answered. Reported: answered guesses per minute without the throttle and
// with it (a whole first minute), and the time a right password from another
// address takes to be accepted right after that.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>

#include "app/src/host/host_session.h"
#include "app/src/host/session_password.h"
#include "app/src/protocol/framing.h"
#include "audit/src/shared_audit_log.h"
#include "base/runtime.h"
#include "bench/login_exchange.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kGuesser = "192.0.2.1";
constexpr const char* kOwner = "192.0.2.2";

// A host serving sessions one after another on loopback, and two viewers'
// endpoints whose ports name their source.
class Bench {
 public:
  explicit Bench(LoginThrottlePolicy policy) {
    runtime_ = std::move(Runtime::create(4)).value();
    identity_ = std::move(generate_identity()).value();
    const asio::ip::udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    server_ = std::move(server_endpoint(runtime_->executor(), identity_, loopback)).value();
    guesser_ = std::move(client_endpoint(runtime_->executor(), loopback)).value();
    owner_ = std::move(client_endpoint(runtime_->executor(), loopback)).value();
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    audit_ = std::make_shared<SharedAuditLog>(std::move(AuditLog::open(dir_ / "vesk-audit.jsonl")).value());
    options_.login_throttle = std::make_shared<LoginThrottle>(policy);
    // A login that gets in ends at the monitor list: only the login counts.
    options_.media.list_monitors = [] {
      return Result<std::vector<DesktopMonitor>>(Error("ölçüm"));
    };
    host_ = spawn(runtime_->executor(), serve());
  }
  ~Bench() {
    stop_->store(true);
    host_.abort();
    server_.close(0, "");
    guesser_.close(0, "");
    owner_.close(0, "");
    host_ = {};
    server_ = {};
    guesser_ = {};
    owner_ = {};
    runtime_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One login from the guesser (or the owner); true when it was answered
  // with the expected result.
  bool log_in(bool owner, const std::string& password, bool expect_ok) {
    return runtime_->block_on(attempt(owner ? owner_ : guesser_, password, expect_ok));
  }

 private:
  asio::awaitable<void> serve() {
    const std::uint16_t guesser_port = guesser_.local_address().port();
    for (;;) {
      auto accepted = co_await accept_connection(server_);
      if (!accepted) co_return;
      const auto port = accepted->remote_address().port();
      std::string label = std::string(port == guesser_port ? kGuesser : kOwner) + ":" + std::to_string(port);
      auto session = run_host_session(std::move(label), std::move(accepted).value(), hash_, audit_, status_, stop_,
                                      options_);
      [[maybe_unused]] const Status ended = co_await std::move(session);
    }
  }

  asio::awaitable<bool> attempt(Endpoint& from, std::string password, bool expect_ok) {
    const asio::ip::udp::endpoint host(asio::ip::address_v4::loopback(), server_.local_address().port());
    auto answered =
        co_await timeout(25s, bench::exchange_login(from, identity_.fingerprint, host, std::move(password)));
    co_return answered && *answered == std::optional<bool>(expect_ok);
  }

  std::unique_ptr<Runtime> runtime_;
  Identity identity_;
  Endpoint server_;
  Endpoint guesser_;
  Endpoint owner_;
  std::filesystem::path dir_;
  std::shared_ptr<SharedAuditLog> audit_;
  std::string hash_ = hash_session_password("123456");
  std::shared_ptr<Guarded<HostStatus>> status_ = std::make_shared<Guarded<HostStatus>>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  HostSessionOptions options_;
  TaskHandle<void> host_;
};

LoginThrottlePolicy policy_for(bool throttled) {
  LoginThrottlePolicy policy;
  if (!throttled) policy.free_failures = UINT_MAX;
  return policy;
}

// Arg 0: throttle off, guessing for 15 s; arg 1: throttle on, for 60 s.
void BM_GuessesPerMinute(benchmark::State& state) {
  const bool throttled = state.range(0) != 0;
  const auto window = throttled ? 60s : 15s;
  for (auto _ : state) {
    Bench bench(policy_for(throttled));
    int answered = 0;
    int cut = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < window) {
      if (bench.log_in(false, "000000", false)) {
        ++answered;
      } else {
        ++cut;  // held past the grace period without an answer
      }
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
    state.SetIterationTime(minutes * 60.0);
    state.counters["guesses_per_min"] = answered / minutes;
    state.counters["unanswered"] = cut;

    // Right after, the owner's right password from another address.
    const auto owner_start = Clock::now();
    const bool in = bench.log_in(true, "123456", true);
    state.counters["owner_login_ms"] =
        std::chrono::duration<double, std::milli>(Clock::now() - owner_start).count();
    state.counters["owner_in"] = in ? 1 : 0;
  }
}
BENCHMARK(BM_GuessesPerMinute)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The owner's right password with no failures anywhere, for comparison.
void BM_OwnerLoginUnthrottled(benchmark::State& state) {
  Bench bench(policy_for(true));
  for (auto _ : state) {
    const auto start = Clock::now();
    const bool in = bench.log_in(true, "123456", true);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!in) state.SkipWithError("login failed");
  }
}
BENCHMARK(BM_OwnerLoginUnthrottled)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
