#pragma once

// The sessions of one host that the trail shows as started and not yet as
// ended. A program that has to end without waiting for a session still
// closes its record, and a session that ends on its own after that adds
// nothing more.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audit/src/audit_event.h"
#include "audit/src/shared_audit_log.h"
#include "base/error.h"

namespace vesk {

// The end reason of a session that ended, whatever ended it.
inline constexpr const char* SESSION_ENDED_REASON = "bağlantı kapandı";
// The end reason of a session the program had to cut off while closing.
inline constexpr const char* SESSION_CUT_OFF_REASON = "program kapanırken kesildi";
// The end reason of a session one of whose worker threads failed.
inline constexpr const char* SESSION_WORKER_FAILED_REASON = "iş parçacığı çöktü";

class OpenSessions : public std::enable_shared_from_this<OpenSessions> {
 public:
  // The end record of one started session: written once, by record(), by
  // failed(), when the value goes, or by cut_off(), whichever comes first.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : sessions_(std::move(other.sessions_)), key_(other.key_) {}
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { record(SESSION_ENDED_REASON); }

    void record(std::string reason);
    // Records the error as the reason (its text may carry the viewer's close
    // reason, so it is capped) and passes it on.
    Error failed(Error error);

   private:
    friend class OpenSessions;
    Entry(std::shared_ptr<OpenSessions> sessions, std::uint64_t key)
        : sessions_(std::move(sessions)), key_(key) {}
    std::shared_ptr<OpenSessions> sessions_;
    std::uint64_t key_ = 0;
  };

  // Writes the session's start record (or keeps it for the trail's lock)
  // and keeps the session open; none, and nothing written, once cut_off()
  // has run, and none when the record cannot be written.
  std::optional<Entry> start(std::shared_ptr<SharedAuditLog> audit_log,
                             AuditEvent::SessionStarted started);

  // Ends the record of every session still open with SESSION_CUT_OFF_REASON
  // and refuses the sessions that would start afterwards. Returns how many
  // were cut off.
  std::size_t cut_off();

  std::size_t open_count() const;

 private:
  struct Open {
    std::shared_ptr<SharedAuditLog> audit_log;
    std::string session_id;
    std::chrono::steady_clock::time_point started;
  };
  void end(std::uint64_t key, std::string reason);
  // With mutex_ held: the one place an end record is written.
  static void write_end(Open& open, std::string reason);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Open> open_;
  std::uint64_t next_key_ = 0;
  bool closed_ = false;
};

}  // namespace vesk
