#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <vector>

#include "audit/src/audit_log.h"
#include "base/guarded.h"

namespace vesk {

// What the window shows of a trail, read without waiting on any write.
struct TrailState {
  std::filesystem::path path;  // the trail file written now
  std::uint64_t records = 0;   // records in it
  std::size_t waiting = 0;     // records kept while another process holds the trail's lock
  // Why no trail can be written now; new sessions wait for this to clear.
  std::optional<std::string> unwritable;
  // A handle on the trail file written now, for reading it (the export);
  // none before its first record.
  std::shared_ptr<const UniqueFd> file;
};

// One AuditLog shared by every host of the process that writes the same
// trail, so their records continue one chain. A record is written at once,
// or, while another process holds the trail's lock, kept in order and
// written by the log's own writer thread as soon as the lock is free; no
// caller waits on another process for longer than AuditLog's bounded lock
// tries.
class SharedAuditLog {
 public:
  // Records kept for a lock that is not let go; more are refused.
  static constexpr std::size_t kMaxWaiting = 4096;
  // How often the writer tries a held lock again.
  static constexpr std::chrono::milliseconds kRetryPause{200};
  // How long a log that goes away still tries to write what it kept.
  static constexpr std::chrono::seconds kLastWriteTime{3};

  explicit SharedAuditLog(AuditLog log);
  ~SharedAuditLog();
  SharedAuditLog(const SharedAuditLog&) = delete;
  SharedAuditLog& operator=(const SharedAuditLog&) = delete;

  // AuditLog::record, in order after the records kept: the record written,
  // none when it was kept for a held lock, or the error when no trail could
  // be written (nothing is kept then).
  AuditResult<std::optional<AuditRecord>> record(AuditEvent event);
  // AuditLog::append the same way.
  AuditResult<std::optional<AuditRecord>> append(std::uint64_t ts_millis, AuditEvent event);

  // These take no lock a write holds: the window reads them every frame.
  TrailState state() const { return state_.get(); }
  // The number of records written.
  std::uint64_t next_seq() const { return state().records; }
  // The trail file written now: a fresh one after the log had to move.
  std::filesystem::path path() const { return state().path; }

  // Calls `listener` after every change of state() (outside the log's
  // locks) until the returned token is dropped.
  using Watch = std::shared_ptr<const std::function<void()>>;
  [[nodiscard]] Watch watch(std::function<void()> listener);

 private:
  struct Kept {
    std::uint64_t ts_millis;
    AuditEvent event;
  };
  // With mutex_ held: writes what is kept, oldest first, until one fails.
  // The last record written, if any, and the failure, if any.
  std::pair<std::optional<AuditRecord>, std::optional<AuditError>> write_kept();
  // With mutex_ held: publishes the log's state; the error is why nothing
  // could be written, if so.
  void publish(const std::optional<AuditError>& failure);
  void writer_loop();
  void notify_watchers();

  std::mutex watchers_mutex_;
  std::vector<std::weak_ptr<const std::function<void()>>> watchers_;
  Guarded<TrailState> state_;
  // Held across writes: never taken by the window.
  std::mutex mutex_;
  AuditLog log_;
  std::deque<Kept> kept_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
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
