#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "audit/src/audit_error.h"
#include "audit/src/audit_event.h"
#include "audit/src/record_hash.h"
#include "base/unique_fd.h"

namespace vesk {

// What a full replay of a trail found.
struct ReplaySummary {
  std::uint64_t count = 0;  // number of records
  AuditHash last_hash{};    // raw hash of the last record; zero when there is none
};

// Reads and verifies every record of the trail at `path`: seq order without
// gaps, each prev_hash equal to the previous hash, each hash recomputed over
// the canonical event text. The first failure ends the replay.
AuditResult<ReplaySummary> replay_audit_log(const std::filesystem::path& path);
// The same over the file open as `fd`, from its start.
AuditResult<ReplaySummary> replay_trail(int fd);

// Unix time in milliseconds, truncated; 0 for a time before 1970.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

// An open, verified trail. It keeps the two values that extend the chain and
// a handle on the trail file, so that what was written cannot be taken away
// by a name. Appends take the file's exclusive lock (flock), and when the file
// is not as this log left it (another process appended) the chain is first
// read again from the file, so several processes can extend one trail. Not
// thread-safe: share it within a process through SharedAuditLog.
//
// Only a regular file of this process's user that nobody else may write,
// with no other name, is taken as a trail. An append that finds the trail's
// name gone or naming something else moves to a fresh trail beside it,
// which starts as a copy of every record written so far, and logs why.
class AuditLog {
 public:
  // Verifies an existing trail; a path without a file (or without readable
  // metadata) opens as an empty trail and creates nothing. Anything but a
  // fit trail file at the path (a link, FIFO, device, another user's file,
  // one others may write) is refused (Io), never opened for reading or
  // followed. The only changes it makes to a trail that verifies: access for
  // others than the owner is taken away, and an unterminated last line that
  // is no record (a writer killed mid-line) is cut off, with a warning, so
  // the chain goes on.
  static AuditResult<AuditLog> open(std::filesystem::path path);

  // An empty trail in a new file of `dir`, created exclusively under a name
  // from `names` (by default "vesk-audit-{ms}-{random}.jsonl"): a name
  // already taken, by a link or anything else, is passed over for the next,
  // up to kFreshTrailAttempts.
  using TrailNames = std::function<std::string()>;
  static constexpr int kFreshTrailAttempts = 16;
  static AuditResult<AuditLog> create_fresh(const std::filesystem::path& dir, const TrailNames& names = {});

  // Appends the event stamped with the current time.
  AuditResult<AuditRecord> record(AuditEvent event);

  // Appends the event as the next record. Returns once the line is in the file;
  // after a failure the log is unchanged (unless it caught up with records
  // another process wrote), and the next append reuses the same seq and
  // prev_hash. Fails as opening does when those records do not verify.
  AuditResult<AuditRecord> append(std::uint64_t ts_millis, AuditEvent event);

  // The trail file written now (a fresh one after a move).
  const std::filesystem::path& path() const { return path_; }
  const AuditHash& last_hash() const { return last_hash_; }
  // The seq of the next record, equal to the number of records.
  std::uint64_t next_seq() const { return next_seq_; }

 private:
  AuditLog(std::filesystem::path path, AuditHash last_hash, std::uint64_t next_seq,
           std::uint64_t known_size, UniqueFd file)
      : path_(std::move(path)),
        last_hash_(last_hash),
        next_seq_(next_seq),
        known_size_(known_size),
        file_(std::move(file)) {}

  // Makes sure `file_` is the file at `path_`, creating it on the first
  // append and moving to a fresh trail when the name was taken from it.
  AuditResult<bool> hold_trail();
  // Moves to a fresh trail in the same folder, carrying every record over.
  AuditResult<bool> move_to_fresh_trail(const std::string& why);

  std::filesystem::path path_;
  AuditHash last_hash_{};
  std::uint64_t next_seq_ = 0;
  // The file's size as this log last saw it, its own appends included.
  std::uint64_t known_size_ = 0;
  // The trail file, open for appending; none before the first record.
  UniqueFd file_;
};

}  // namespace vesk
