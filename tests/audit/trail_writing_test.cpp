// A trail that cannot be written as it stands: another process holding its
// lock, a trail its owner may only read, a full disk, a lock the file system
// refuses. No caller waits on another process, and no record is lost or
// claimed written when it was not.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "audit/src/audit_log.h"
#include "audit/src/record_reader.h"
#include "audit/src/shared_audit_log.h"
#include "tests/audit/audit_test_util.h"
#include "tests/support/failing_trail.h"
#include "tests/support/trail_lock_holder.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for `done`, for as long as a loaded machine may need.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<AuditEvent> trail_events(const fs::path& path) {
  std::vector<AuditEvent> events;
  for (const auto& line : test::split_lines(test::read_file(path))) {
    auto record = parse_audit_record(line);
    EXPECT_TRUE(record.ok()) << line;
    if (record) events.push_back(record->event);
  }
  return events;
}

std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Another process holds the lock: every record is taken at once and kept in
// order, the window's view shows them waiting, and once the lock is free
// they are all in the trail, after what the other process wrote meanwhile,
// with the chain whole.
TEST(TrailWriting, RecordsWaitForAHeldLockWithoutHoldingAnyoneUp) {
  test::TempDir dir;
  const auto path = dir / "vesk-audit.jsonl";
  SharedAuditLog log(std::move(AuditLog::open(path)).value());
  ASSERT_TRUE(log.record(AuditEvent::AuthFailed{"192.0.2.1:1", "şifre hatalı"}).ok());

  test::TrailLockHolder holder(path);
  constexpr int kWhileHeld = 5;
  for (int i = 0; i < kWhileHeld; ++i) {
    auto kept = log.record(AuditEvent::ControlGranted{std::to_string(i)});
    ASSERT_TRUE(kept.ok()) << debug_string(kept.error());
    EXPECT_FALSE(kept->has_value());
  }
  // The window's view answers while the writer is at the lock.
  const TrailState waiting = log.state();
  EXPECT_EQ(waiting.waiting, static_cast<std::size_t>(kWhileHeld));
  EXPECT_EQ(waiting.records, 1u);
  EXPECT_FALSE(waiting.unwritable);
  EXPECT_EQ(replay_audit_log(path)->count, 1u);

  holder.let_go();
  // Another writer of the same trail races ours for the freed lock: either
  // may get in first, and every record is there once, ours in order, with
  // the chain whole.
  ASSERT_TRUE(AuditLog::open(path)->append(7, AuditEvent::AuthSucceeded{"other"}).ok());
  ASSERT_TRUE(eventually([&] { return log.state().waiting == 0; }));
  EXPECT_GE(log.state().records, 1u + kWhileHeld);
  auto replayed = replay_audit_log(path);
  ASSERT_TRUE(replayed.ok()) << debug_string(replayed.error());
  EXPECT_EQ(replayed->count, 2u + kWhileHeld);
  std::vector<AuditEvent::Variant> ours;
  int others = 0;
  for (const auto& event : trail_events(path)) {
    if (std::holds_alternative<AuditEvent::ControlGranted>(event.value())) ours.push_back(event.value());
    if (event.value() == AuditEvent::Variant(AuditEvent::AuthSucceeded{"other"})) ++others;
  }
  std::vector<AuditEvent::Variant> expected;
  for (int i = 0; i < kWhileHeld; ++i) expected.push_back(AuditEvent::ControlGranted{std::to_string(i)});
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(others, 1);
}

// A log dropped while the lock is held still writes what it kept once the
// lock is let go within its last moments.
TEST(TrailWriting, KeptRecordsAreWrittenWhenTheLogGoesAway) {
  test::TempDir dir;
  const auto path = dir / "vesk-audit.jsonl";
  auto log = std::make_unique<SharedAuditLog>(std::move(AuditLog::open(path)).value());
  ASSERT_TRUE(log->record(AuditEvent::AuthFailed{"192.0.2.1:1", "şifre hatalı"}).ok());
  auto holder = std::make_unique<test::TrailLockHolder>(path);
  ASSERT_TRUE(log->record(AuditEvent::SessionEnded{"s", 1, "program kapanırken kesildi"}).ok());
  std::thread letting_go([&] {
    std::this_thread::sleep_for(SharedAuditLog::kRetryPause);
    holder->let_go();
  });
  log.reset();
  letting_go.join();
  EXPECT_EQ(replay_audit_log(path)->count, 2u);
}

// No trail can be written at all: the record is refused, not claimed, the
// view says why, nothing half made is left beside the trail, and the next
// record once writing works again continues the chain.
TEST(TrailWriting, RecordIsRefusedWhileNoTrailCanBeWritten) {
  for (const test::TrailFault fault : {test::TrailFault::DiskFull, test::TrailFault::LockRefused}) {
    const bool disk_full = fault == test::TrailFault::DiskFull;
    SCOPED_TRACE(disk_full ? "full disk" : "lock refused");
    test::TempDir dir;
    const auto path = dir / "vesk-audit.jsonl";
    auto failing = std::make_shared<std::atomic<bool>>(false);
    SharedAuditLog log(std::move(AuditLog::open(path, test::failing_trail_system(failing, fault))).value());
    ASSERT_TRUE(log.record(AuditEvent::AuthFailed{"192.0.2.1:1", "şifre hatalı"}).ok());
    const std::string before = test::read_file(path);

    failing->store(true);
    auto refused = log.record(AuditEvent::AuthSucceeded{"192.0.2.1:1"});
    ASSERT_FALSE(refused.ok());
    const TrailState state = log.state();
    ASSERT_TRUE(state.unwritable);
    EXPECT_NE(state.unwritable->find(disk_full ? "No space left" : "No locks available"), std::string::npos)
        << *state.unwritable;
    EXPECT_EQ(state.waiting, 0u);
    EXPECT_EQ(state.records, 1u);
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(files_in(dir.path()), 1u);

    failing->store(false);
    ASSERT_TRUE(log.record(AuditEvent::AuthSucceeded{"192.0.2.1:1"}).ok());
    EXPECT_FALSE(log.state().unwritable);
    auto replayed = replay_audit_log(log.path());
    ASSERT_TRUE(replayed.ok()) << debug_string(replayed.error());
    EXPECT_EQ(replayed->count, 2u);
  }
}

// A trail its owner may only read (restored from a backup, or made so on
// purpose) is kept as it is; records go on in a fresh trail that starts
// with a copy of it.
TEST(TrailWriting, ReadOnlyTrailMovesOnToAFreshTrail) {
  test::TempDir dir;
  const auto path = dir / "vesk-audit.jsonl";
  {
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE(log->append(1, AuditEvent::AuthFailed{"192.0.2.1:1", "şifre hatalı"}).ok());
  }
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  const std::string before = test::read_file(path);

  SharedAuditLog log(std::move(AuditLog::open(path)).value());
  EXPECT_EQ(log.state().records, 1u);
  auto written = log.record(AuditEvent::AuthSucceeded{"192.0.2.1:1"});
  ASSERT_TRUE(written.ok()) << debug_string(written.error());
  ASSERT_TRUE(written->has_value());
  EXPECT_EQ((*written)->seq, 1u);
  EXPECT_NE(log.path(), path);
  EXPECT_EQ(log.path().parent_path(), dir.path());
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read);
  auto replayed = replay_audit_log(log.path());
  ASSERT_TRUE(replayed.ok()) << debug_string(replayed.error());
  EXPECT_EQ(replayed->count, 2u);
  EXPECT_FALSE(log.state().unwritable);
}

}  // namespace
}  // namespace vesk
