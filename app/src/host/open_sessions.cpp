/*
 * Tracks the sessions whose start is in the audit log, so that each gets one end record. start()
 * writes the start record and returns an entry holding the session's key; that entry or cut_off()
 * later writes the end record and removes the key under the same mutex, so whichever comes second
 * finds nothing to end.
 */
#include "app/src/host/open_sessions.h"

#include "app/src/host/host_session.h"
#include "app/src/protocol/peer_text.h"

namespace vesk {
namespace {

constexpr std::size_t MAX_END_REASON_BYTES = 256;

}  // namespace

void OpenSessions::Entry::record(std::string reason) {
  if (!sessions_) return;
  sessions_->end(key_, std::move(reason));
  // Letting go here makes later calls, the destructor's among them, return at once.
  sessions_.reset();
}

Error OpenSessions::Entry::failed(Error error) {
  record(capped_peer_text(error.message(), MAX_END_REASON_BYTES));
  return error;
}

std::optional<OpenSessions::Entry> OpenSessions::start(std::shared_ptr<SharedAuditLog> audit_log,
                                                       AuditEvent::SessionStarted started) {
  // Under the lock, so a cut-off never misses a session whose start is
  // being written.
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  // Copied before `started` is moved into the log, as the end record needs the same id.
  std::string session_id = started.session_id;
  // Written before the session enters the map, so a failed write leaves no session that would get
  // an end without a start.
  if (!append_audit_event(*audit_log, std::move(started))) return std::nullopt;
  const std::uint64_t key = next_key_++;
  open_.emplace(key, Open{std::move(audit_log), std::move(session_id), std::chrono::steady_clock::now()});
  return Entry(shared_from_this(), key);
}

std::size_t OpenSessions::cut_off() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  const std::size_t count = open_.size();
  for (auto& [key, open] : open_) write_end(open, SESSION_CUT_OFF_REASON);
  open_.clear();
  return count;
}

std::size_t OpenSessions::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

void OpenSessions::end(std::uint64_t key, std::string reason) {
  std::lock_guard lock(mutex_);
  const auto it = open_.find(key);
  if (it == open_.end()) return;  // already cut off
  write_end(it->second, std::move(reason));
  open_.erase(it);
}

void OpenSessions::write_end(Open& open, std::string reason) {
  const auto elapsed = std::chrono::steady_clock::now() - open.started;
  // Whole seconds, rounded down: 59.9 s is recorded as 59.
  const auto duration_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  append_audit_event(*open.audit_log,
                     AuditEvent::SessionEnded{open.session_id, duration_secs, std::move(reason)});
}

}  // namespace vesk
