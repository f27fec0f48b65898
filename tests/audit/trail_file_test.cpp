// What someone else may put at the trail's name, before the host starts or
// while it runs: a FIFO, a link, another user's file, a file others may
// write. The host never waits on it, never writes through it, and keeps
// every record it wrote.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "audit/src/audit_log.h"
#include "audit/src/cef_export.h"
#include "audit/src/shared_audit_log.h"
#include "tests/audit/audit_test_util.h"
#include "tests/support/planted_trail.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::split_lines;
using test::write_file;

// How a thing at a path looks, to show it was left alone.
struct Snapshot {
  fs::file_type type;
  std::string content;  // of a regular file
  mode_t mode = 0;
  uid_t owner = 0;
  fs::path target;  // of a link

  static Snapshot of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    Snapshot s{fs::symlink_status(path).type(), {}, info.st_mode, info.st_uid, {}};
    if (s.type == fs::file_type::regular) s.content = read_file(path);
    if (s.type == fs::file_type::symlink) s.target = fs::read_symlink(path);
    return s;
  }
  bool operator==(const Snapshot&) const = default;
};

using test::Plant;
using test::Planted;
using test::planted_things;

std::string trail_text(const fs::path& dir) { return test::one_record_trail(dir); }

// Before start: opening refuses without waiting, the host goes on in a fresh
// trail, and the planted thing stays as it was.
TEST(TrailFile, UnfitFileAtTheNameIsLeftAloneAndAFreshTrailStarts) {
  for (const Planted& p : planted_things()) {
    SCOPED_TRACE(p.what);
    test::TempDir dir;
    const auto name = dir / "vesk-audit.jsonl";
    if (!p.plant(name, dir.path())) {
      std::cout << "skipped without root: " << p.what << "\n";
      continue;
    }
    const Snapshot before = Snapshot::of(name);

    AuditLogRegistry registry;
    auto opened = registry.open(name);
    ASSERT_FALSE(opened.ok());
    ASSERT_NE(opened.error().get_if<AuditError::Io>(), nullptr) << debug_string(opened.error());
    EXPECT_NE(format_audit_error(opened.error()).find(p.reason), std::string::npos) << debug_string(opened.error());
    // The export reads whatever file is there, but never waits on a FIFO.
    std::ostringstream sink;
    const bool exported = export_cef(name, sink).ok();
    EXPECT_EQ(exported, before.type != fs::file_type::fifo && before.type != fs::file_type::symlink);

    auto fresh = registry.create_fresh(dir.path());
    ASSERT_TRUE(fresh.ok()) << debug_string(fresh.error());
    EXPECT_NE((*fresh)->path(), name);
    EXPECT_EQ((*fresh)->path().parent_path(), dir.path());
    ASSERT_TRUE((*fresh)->record(AuditEvent::AuthFailed{"203.0.113.9:4000", "şifre hatalı"}).ok());
    auto verified = replay_audit_log((*fresh)->path());
    ASSERT_TRUE(verified.ok()) << debug_string(verified.error());
    EXPECT_EQ(verified->count, 1u);
    EXPECT_EQ(fs::status((*fresh)->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_EQ(Snapshot::of(name), before);
  }
}

// A fresh trail's name taken beforehand, by anything, is passed over; when
// every name is taken, creating fails and the program goes on.
TEST(TrailFile, FreshTrailPassesOverPlantedNames) {
  test::TempDir dir;
  std::vector<std::string> taken = {"link.jsonl", "dangling.jsonl", "fifo.jsonl", "file.jsonl"};
  write_file(dir / "bait", "do not touch\n");
  fs::create_symlink(dir / "bait", dir / "link.jsonl");
  fs::create_symlink(dir / "absent", dir / "dangling.jsonl");
  ASSERT_EQ(::mkfifo((dir / "fifo.jsonl").c_str(), 0666), 0);
  write_file(dir / "file.jsonl", "someone's\n");
  std::vector<Snapshot> before;
  for (const auto& name : taken) before.push_back(Snapshot::of(dir / name));

  std::size_t next = 0;
  auto names = taken;
  names.push_back("free.jsonl");
  auto fresh = AuditLog::create_fresh(dir.path(), [&] { return names.at(next++); });
  ASSERT_TRUE(fresh.ok()) << debug_string(fresh.error());
  EXPECT_EQ(fresh->path(), dir / "free.jsonl");
  ASSERT_TRUE(fresh->append(1, AuditEvent::ControlGranted{"s"}).ok());
  EXPECT_TRUE(AuditLog::open(dir / "free.jsonl").ok());

  next = 0;
  auto none_free = AuditLog::create_fresh(dir.path(), [&] { return taken.at(next++ % taken.size()); });
  ASSERT_FALSE(none_free.ok());
  EXPECT_NE(none_free.error().get_if<AuditError::Io>(), nullptr);
  EXPECT_EQ(next, static_cast<std::size_t>(AuditLog::kFreshTrailAttempts));

  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(Snapshot::of(dir / taken[i]), before[i]) << taken[i];
  EXPECT_EQ(read_file(dir / "bait"), "do not touch\n");
}

// While the host runs: the trail's name removed, or given to something else.
TEST(TrailFile, AppendAfterTheNameWasTakenMovesOnKeepingEveryRecord) {
  struct Swap {
    const char* what;
    bool remove_only;
    Plant plant;
  };
  std::vector<Swap> swaps = {{"removed", true, {}}};
  for (Planted& p : planted_things()) swaps.push_back({p.what, false, std::move(p.plant)});
  swaps.push_back({"another trail of the user", false, [](const fs::path& at, const fs::path& dir) {
                     write_file(at, trail_text(dir));
                     return ::chmod(at.c_str(), 0600) == 0;
                   }});

  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.what);
    test::TempDir dir;
    const auto name = dir / "vesk-audit.jsonl";
    AuditLogRegistry registry;
    auto log = registry.open(name);
    ASSERT_TRUE(log.ok());
    for (std::uint64_t i = 0; i < 3; ++i) {
      ASSERT_TRUE((*log)->append(100 + i, AuditEvent::SessionStarted{"s", "Ayşe", "192.0.2.1:1"}).ok());
    }
    const std::string written = read_file(name);

    fs::rename(name, dir / "moved-away");
    if (!swap.remove_only) {
      if (!swap.plant(name, dir.path())) {
        std::cout << "skipped without root: " << swap.what << "\n";
        continue;
      }
    } else {
      fs::remove(dir / "moved-away");  // gone for good
    }
    const bool something_at_name = fs::exists(fs::symlink_status(name));
    const Snapshot planted = something_at_name ? Snapshot::of(name) : Snapshot{};

    auto moved = (*log)->append(200, AuditEvent::SessionEnded{"s", 1, "bitti"});
    ASSERT_TRUE(moved.ok()) << debug_string(moved.error());
    ASSERT_TRUE(moved->has_value());
    EXPECT_EQ((*moved)->seq, 3u);
    const fs::path fresh = (*log)->path();
    EXPECT_NE(fresh, name);
    EXPECT_EQ(fresh.parent_path(), dir.path());
    // Settled: the next record goes to the same fresh trail.
    ASSERT_TRUE((*log)->append(201, AuditEvent::ControlGranted{"s"}).ok());
    EXPECT_EQ((*log)->path(), fresh);
    EXPECT_EQ((*log)->next_seq(), 5u);

    // The fresh trail holds every record, the first three as they were
    // written, and verifies on its own.
    const std::string kept = read_file(fresh);
    EXPECT_TRUE(kept.starts_with(written));
    auto reopened = AuditLog::open(fresh);
    ASSERT_TRUE(reopened.ok()) << debug_string(reopened.error());
    EXPECT_EQ(reopened->next_seq(), 5u);
    EXPECT_EQ(split_lines(kept).size(), 5u);

    if (something_at_name) {
      EXPECT_EQ(Snapshot::of(name), planted);
    }
    if (fs::exists(dir / "bait")) {
      EXPECT_EQ(read_file(dir / "bait"), "do not touch\n");
    }
    if (fs::exists(dir / "moved-away")) {
      EXPECT_EQ(read_file(dir / "moved-away"), written);
    }
  }
}

}  // namespace
}  // namespace vesk
