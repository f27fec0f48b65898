/*
 * Checks that opening one file several times in a process yields one shared AuditLog, so its
 * writers extend a single hash chain. A registry shares a log while a caller holds it, and reads
 * the file again on a later open once it is released. Several tests finish with a separate
 * AuditLog::open, which verifies what reached the file.
 */
#include "audit/src/shared_audit_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/audit/audit_test_util.h"

namespace vesk {
namespace {

TEST(AuditLogRegistry, SameFileGivesTheSameLogWhileItIsHeld) {
  test::TempDir dir;
  AuditLogRegistry registry;
  const auto path = dir / "vesk-audit.jsonl";

  auto direct = registry.open(path);
  ASSERT_TRUE(direct.ok());
  // The extra "." spells the same file differently, so the registry cannot compare the raw path
  // text.
  auto relay = registry.open(dir.path() / "." / "vesk-audit.jsonl");
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(direct->get(), relay->get());

  auto other = registry.open(dir / "other.jsonl");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), direct->get());

  // Two hosts alternating continue one chain.
  ASSERT_TRUE((*direct)->append(1, AuditEvent::AuthSucceeded{"a"}).ok());
  ASSERT_TRUE((*relay)->append(2, AuditEvent::AuthSucceeded{"röle"}).ok());
  ASSERT_TRUE((*direct)->append(3, AuditEvent::ControlGranted{"s"}).ok());
  EXPECT_EQ((*relay)->next_seq(), 3u);
  auto verified = AuditLog::open(path);
  ASSERT_TRUE(verified.ok()) << debug_string(verified.error());
  EXPECT_EQ(verified->next_seq(), 3u);
}

TEST(AuditLogRegistry, ReleasedLogIsReplayedFromItsFileOnTheNextOpen) {
  test::TempDir dir;
  AuditLogRegistry registry;
  const auto path = dir / "vesk-audit.jsonl";
  {
    // The inner scope drops the only handle, which makes the next open read the altered file
    // instead of returning the live log.
    auto log = registry.open(path);
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->append(1, AuditEvent::ControlGranted{"s"}).ok());
  }
  test::write_file(path, test::read_file(path) + "tampered\n");
  auto again = registry.open(path);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().get_if<AuditError::Json>(), nullptr);
}

TEST(AuditLogRegistry, FailedOpenIsNotRemembered) {
  test::TempDir dir;
  AuditLogRegistry registry;
  const auto path = dir / "vesk-audit.jsonl";
  test::write_file(path, "garbage\n");
  ASSERT_FALSE(registry.open(path).ok());
  // Emptying the file makes it a sound trail, so a second failure could only come from a
  // remembered one.
  test::write_file(path, "");
  auto log = registry.open(path);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ((*log)->next_seq(), 0u);
  EXPECT_EQ((*log)->path(), path);
}

TEST(AuditLogRegistry, ConcurrentHostsKeepTheChainWhole) {
  test::TempDir dir;
  const auto path = dir / "vesk-audit.jsonl";
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it, while path outlives the joined threads.
    hosts.emplace_back([&path, t] {
      auto log = open_shared_audit_log(path);
      ASSERT_TRUE(log.ok());
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE((*log)->record(AuditEvent::ControlGranted{std::to_string(t)}).ok());
      }
    });
  }
  for (auto& host : hosts) host.join();
  auto verified = AuditLog::open(path);
  ASSERT_TRUE(verified.ok()) << debug_string(verified.error());
  // Four threads with 25 records each use seq 0 to 99, so the next is 100.
  EXPECT_EQ(verified->next_seq(), std::uint64_t{kThreads * kEach});
}

TEST(AuditLogRegistry, ProcessRegistrySharesAcrossCallers) {
  test::TempDir dir;
  auto first = open_shared_audit_log(dir / "vesk-audit.jsonl");
  auto second = open_shared_audit_log(dir / "vesk-audit.jsonl");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
}

}  // namespace
}  // namespace vesk
