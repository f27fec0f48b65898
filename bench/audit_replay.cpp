// Replay (read, parse, re-hash, verify) of a 100,000-record trail.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "audit/src/audit_log.h"

namespace {

// Times vesk::replay_audit_log over a file of 100,000 records. The file is written once, when the
// benchmark function is first entered, because the trail is a function-local static; that work
// stays outside the timed loop and later calls reuse the same file. An iteration counts only if
// the replay succeeds and reports exactly kRecords, otherwise the benchmark ends with an error.
constexpr std::uint64_t kRecords = 100'000;

// A temporary trail with a realistic mix of events, removed at exit.
class Trail {
 public:
  Trail() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ / "vesk-audit.jsonl";
    auto log = vesk::AuditLog::open(path_);
    if (!log) std::abort();
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      // Session names repeat every 1000 records: records 1 and 1001 both name the session ending
      // in 50001.
      const std::string session = "1765886400000-" + std::to_string(50000 + i % 1000);
      vesk::AuditEvent event = [&]() -> vesk::AuditEvent {
        switch (i % 4) {
          case 0:
            return vesk::AuditEvent::AuthSucceeded{"192.168.1.20:51234"};
          case 1:
            return vesk::AuditEvent::SessionStarted{session, "ofis-bilgisayarı",
                                                    "192.168.1.20:51234"};
          case 2:
            return vesk::AuditEvent::AuthFailed{"röle", "şifre hatalı"};
          default:
            return vesk::AuditEvent::SessionEnded{session, i, "bitti"};
        }
      }();
      // The time argument grows by one per record, so it strictly increases.
      if (!log->append(1'765'886'400'000 + i, std::move(event))) std::abort();
    }
  }
  ~Trail() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

void BM_ReplayTrail(benchmark::State& state) {
  static const Trail trail;
  for (auto _ : state) {
    auto summary = vesk::replay_audit_log(trail.path());
    if (!summary || summary->count != kRecords) {
      state.SkipWithError("replay failed");
      return;
    }
    benchmark::DoNotOptimize(summary->last_hash);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(trail.path())));
}
BENCHMARK(BM_ReplayTrail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
