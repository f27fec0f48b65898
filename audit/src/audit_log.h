#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <sys/types.h>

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

// A name for a fresh trail: "vesk-audit-{ms}-{random}.jsonl".
std::string fresh_trail_name();

// The two calls through which a trail is locked and written; tests put in
// ones that fail as a full disk or a share without locks does.
struct TrailSystem {
  std::function<int(int fd, int operation)> flock;
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  static TrailSystem real();
};

// True for the error of an append that found the trail's lock held by
// another process for longer than it waits (kLockTries): nothing was
// written, and the same append may be tried again later.
bool trail_busy(const AuditError& error);

// An open, verified trail. It keeps the two values that extend the chain and
// a handle on the trail file, so that what was written cannot be taken away
// by a name. Appends take the file's exclusive lock (flock), and when the file
// is not as this log left it (another process appended) the chain is first
// read again from the file, so several processes can extend one trail. Not
// thread-safe: share it within a process through SharedAuditLog.
//
// Only a regular file of this process's user that nobody else may write,
// with no other name, is taken as a trail. An append that finds the trail's
// name gone or naming something else, or that cannot write the trail (a
// trail its owner may only read, a full disk, a lock the file system
// refuses), moves to a fresh trail beside it, which starts as a copy of
// every record written so far, and logs why.
//
// The trail's lock is never waited on for long: an append that finds
// another process holding it after kLockTries fails with an error that
// trail_busy() tells apart, and changes nothing.
class AuditLog {
 public:
  static constexpr int kLockTries = 10;
  static constexpr std::chrono::milliseconds kLockRetryPause{10};

  // Verifies an existing trail; a path without a file (or without readable
  // metadata) opens as an empty trail and creates nothing. Anything but a
  // fit trail file at the path (a link, FIFO, device, another user's file,
  // one others may write) is refused (Io), never opened for reading or
  // followed. The only changes it makes to a trail that verifies: access for
  // others than the owner is taken away, and an unterminated last line that
  // is no record (a writer killed mid-line) is cut off, with a warning, so
  // the chain goes on.
  static AuditResult<AuditLog> open(std::filesystem::path path, TrailSystem system = TrailSystem::real());

  // An empty trail in a new file of `dir`, created exclusively under a name
  // from `names` (by default "vesk-audit-{ms}-{random}.jsonl"): a name
  // already taken, by a link or anything else, is passed over for the next,
  // up to kFreshTrailAttempts.
  using TrailNames = std::function<std::string()>;
  static constexpr int kFreshTrailAttempts = 16;
  static AuditResult<AuditLog> create_fresh(const std::filesystem::path& dir, const TrailNames& names = {},
                                            TrailSystem system = TrailSystem::real());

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
  // The trail file held now; -1 before the first record created it.
  int file() const { return file_.get(); }
  // The seq of the next record, equal to the number of records.
  std::uint64_t next_seq() const { return next_seq_; }

 private:
  AuditLog(std::filesystem::path path, AuditHash last_hash, std::uint64_t next_seq,
           std::uint64_t known_size, UniqueFd file, TrailSystem system)
      : path_(std::move(path)),
        last_hash_(last_hash),
        next_seq_(next_seq),
        known_size_(known_size),
        file_(std::move(file)),
        system_(std::move(system)) {}

  // The append itself, on the trail held now.
  AuditResult<AuditRecord> append_here(std::uint64_t ts_millis, const AuditEvent& event);

  // Makes sure `file_` is the file at `path_`, creating it on the first
  // append and moving to a fresh trail when the name was taken from it.
  AuditResult<bool> hold_trail();
  // Moves to a fresh trail in the same folder, carrying every record over.
  AuditResult<bool> move_to_fresh_trail(const std::string& why);
  // Copies the trail into the fresh file and verifies the copy: its records
  // and its size.
  AuditResult<std::pair<ReplaySummary, std::uint64_t>> fill_fresh_trail(const std::filesystem::path& fresh_path,
                                                                       int fresh);

  std::filesystem::path path_;
  AuditHash last_hash_{};
  std::uint64_t next_seq_ = 0;
  // The file's size as this log last saw it, its own appends included.
  std::uint64_t known_size_ = 0;
  // The trail file, open for appending; none before the first record.
  UniqueFd file_;
  // The trail found may only be read: the first append moves on.
  bool read_only_ = false;
  TrailSystem system_;
};

}  // namespace vesk
