// A trail written by more than one process, and a trail whose last write was
// cut short by a crash.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audit/src/audit_log.h"
#include "tests/audit/audit_test_util.h"

namespace vesk {
namespace {

using test::read_file;
using test::split_lines;
using test::write_file;

class SharedTrailTest : public ::testing::Test {
 protected:
  std::filesystem::path make_trail(int records) {
    const auto path = dir_ / "vesk-audit.jsonl";
    auto log = AuditLog::open(path);
    EXPECT_TRUE(log.ok());
    for (int i = 0; i < records; ++i) {
      EXPECT_TRUE(log->append(1000 + i, AuditEvent::AuthFailed{"192.168.1.7:5000", "şifre hatalı"}).ok());
    }
    return path;
  }
  test::TempDir dir_;
};

// Two processes (say an autostarted instance and a manual start) each open
// the trail and then append, interleaved: the chain stays whole.
TEST_F(SharedTrailTest, TwoProcessesAppendingToOneTrailKeepOneChain) {
  const auto path = make_trail(3);
  constexpr int kEach = 150;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto log = AuditLog::open(path);
      if (!log.ok()) ::_exit(2);
      for (int i = 0; i < kEach; ++i) {
        // A lock the other process holds longer than an append waits is
        // tried again, as the shared log's writer does.
        for (;;) {
          auto appended = log->append(2000 + i, AuditEvent::ControlGranted{"süreç-" + std::to_string(p)});
          if (appended.ok()) break;
          if (!trail_busy(appended.error())) ::_exit(3);
        }
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto replayed = replay_audit_log(path);
  ASSERT_TRUE(replayed.ok()) << debug_string(replayed.error());
  EXPECT_EQ(replayed->count, 3u + 2 * kEach);
}

// A log opened before another writer appended goes on from that writer's
// last record, not from its own.
TEST_F(SharedTrailTest, AppendContinuesFromRecordsAnotherWriterAdded) {
  const auto path = make_trail(2);
  auto first = AuditLog::open(path);
  auto second = AuditLog::open(path);
  ASSERT_TRUE(first.ok() && second.ok());
  auto a = first->append(10, AuditEvent::ControlGranted{"a"});
  auto b = second->append(11, AuditEvent::ControlGranted{"b"});
  auto c = first->append(12, AuditEvent::ControlGranted{"c"});
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->seq, 2u);
  EXPECT_EQ(b->seq, 3u);
  EXPECT_EQ(b->prev_hash, a->hash);
  EXPECT_EQ(c->seq, 4u);
  EXPECT_EQ(c->prev_hash, b->hash);
  EXPECT_EQ(first->next_seq(), 5u);
  EXPECT_TRUE(AuditLog::open(path).ok());
}

// A writer killed mid-line leaves an unterminated piece of a record: opening
// cuts it off and the chain goes on from the record before it.
TEST_F(SharedTrailTest, TornLastLineIsCutOffOnOpen) {
  const auto path = make_trail(3);
  const std::string whole = read_file(path);
  const auto lines = split_lines(whole);
  std::string next_record;
  {
    auto scratch = AuditLog::open(path);
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(scratch->append(5000, AuditEvent::SessionStarted{"s", "Ayşe", "192.168.1.7:5000"}).ok());
    next_record = split_lines(read_file(path)).back();
    write_file(path, whole);
  }
  const std::size_t in_name = next_record.find("Ayşe") + 3;  // between the two bytes of "ş"
  const std::vector<std::string> torn_tails = {
      next_record.substr(0, 1),
      next_record.substr(0, next_record.size() / 2),
      next_record.substr(0, in_name),
      next_record.substr(0, next_record.size() - 1),  // all but the closing brace
  };
  for (const auto& tail : torn_tails) {
    SCOPED_TRACE(tail);
    write_file(path, whole + tail);
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.ok()) << debug_string(log.error());
    EXPECT_EQ(log->next_seq(), 3u);
    EXPECT_EQ(read_file(path), whole);
    ASSERT_TRUE(log->append(6000, AuditEvent::ControlGranted{"devam"}).ok());
    auto reopened = AuditLog::open(path);
    ASSERT_TRUE(reopened.ok()) << debug_string(reopened.error());
    EXPECT_EQ(reopened->next_seq(), 4u);
  }

  // A torn first line leaves an empty trail.
  write_file(path, lines[0].substr(0, 20));
  auto fresh = AuditLog::open(path);
  ASSERT_TRUE(fresh.ok()) << debug_string(fresh.error());
  EXPECT_EQ(fresh->next_seq(), 0u);
  EXPECT_EQ(read_file(path), "");
}

TEST_F(SharedTrailTest, OnlyAnUnterminatedNonRecordCountsAsTorn) {
  const auto path = make_trail(3);
  const std::string whole = read_file(path);
  const auto lines = split_lines(whole);
  struct Case {
    std::string content;
    bool opens;
  };
  const Case kept[] = {
      // A whole record without its line feed is a record.
      {lines[0] + "\n" + lines[1] + "\n" + lines[2], true},
      // Unterminated white space is nothing to cut.
      {whole + "  ", true},
      // A bad line with its line feed is damage, not a torn write.
      {whole + "{\"seq\":3,\n", false},
      // A bad line in the middle stays a bad trail even when the end is torn.
      {lines[0] + "\nnot json\n" + lines[1] + "\n" + lines[2].substr(0, 10), false},
  };
  for (const Case& c : kept) {
    SCOPED_TRACE(c.content);
    write_file(path, c.content);
    auto log = AuditLog::open(path);
    EXPECT_EQ(log.ok(), c.opens);
    EXPECT_EQ(read_file(path), c.content);  // opened or not, nothing was cut
  }
}

// The same through a writer that really dies: a child killed while it keeps
// appending never leaves a trail that fails to open.
TEST_F(SharedTrailTest, TrailOfAKilledWriterOpensAndContinues) {
  const auto path = make_trail(1);
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto log = AuditLog::open(path);
      if (!log.ok()) ::_exit(2);
      for (std::uint64_t i = 0;; ++i) {
        [[maybe_unused]] auto written = log->append(i, AuditEvent::SessionEnded{"s", i, std::string(4000, 'r')});
      }
    }
    ::usleep(20'000 + round * 7'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto log = AuditLog::open(path);
    ASSERT_TRUE(log.ok()) << debug_string(log.error());
    ASSERT_TRUE(log->append(1, AuditEvent::ControlGranted{"sonra"}).ok());
  }
  EXPECT_TRUE(replay_audit_log(path).ok());
}

}  // namespace
}  // namespace vesk
