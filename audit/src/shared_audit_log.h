#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "audit/src/audit_log.h"

namespace vesk {

// One AuditLog behind a mutex, shared by every host of the process that writes
// the same trail, so their records continue one chain.
class SharedAuditLog {
 public:
  explicit SharedAuditLog(AuditLog log) : log_(std::move(log)) {}

  // AuditLog::record under the lock.
  AuditResult<AuditRecord> record(AuditEvent event);
  // AuditLog::append under the lock.
  AuditResult<AuditRecord> append(std::uint64_t ts_millis, AuditEvent event);
  // The number of records, read under the lock.
  std::uint64_t next_seq() const;
  // The trail file written now, read under the lock: a fresh one after the
  // log had to move.
  std::filesystem::path path() const;

  // Calls `listener` after every record written (outside the log's lock)
  // until the returned token is dropped.
  using Watch = std::shared_ptr<const std::function<void()>>;
  [[nodiscard]] Watch watch(std::function<void()> listener);

 private:
  void notify_watchers();

  std::mutex watchers_mutex_;
  std::vector<std::weak_ptr<const std::function<void()>>> watchers_;
  mutable std::mutex mutex_;
  AuditLog log_;
};

// Hands out one SharedAuditLog per trail file. A log stays registered while
// someone holds it; after the last holder drops it, the next open replays the
// file again.
class AuditLogRegistry {
 public:
  // The log already open for this file, or AuditLog::open of it. Paths that
  // name the same file (relative or absolute, through symbolic links) share one log.
  AuditResult<std::shared_ptr<SharedAuditLog>> open(const std::filesystem::path& path);
  // AuditLog::create_fresh in `dir`, registered under its new name.
  AuditResult<std::shared_ptr<SharedAuditLog>> create_fresh(const std::filesystem::path& dir);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::weak_ptr<SharedAuditLog>> logs_;
};

// open() on the process's one registry: what the host start functions call,
// so a direct host and a relay host started together share their trail.
AuditResult<std::shared_ptr<SharedAuditLog>> open_shared_audit_log(
    const std::filesystem::path& path);
// create_fresh() on the process's one registry.
AuditResult<std::shared_ptr<SharedAuditLog>> create_fresh_shared_audit_log(
    const std::filesystem::path& dir);

}  // namespace vesk
