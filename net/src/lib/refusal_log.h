#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/line_pacer.h"

namespace vesk {

// Why a host turned away a peer that had not logged in.
enum class Refusal {
  SourceHandshakes,  // the source already holds its share of handshakes
  Handshakes,        // too many handshakes under way (refused at random before the hard limit)
  SourceLogins,      // the source already holds its share of pending logins
  Logins,            // too many pending logins (refused at random before the hard limit)
  LoginTimedOut,     // no Hello and password in time (the login grace period or its part for them)
  TriesHeldBack,     // the password could not be checked in time: too many failed checks lately
  HandshakeFailed,   // the handshake failed or timed out
};
inline constexpr std::size_t REFUSAL_KINDS = 7;

// The source a failed handshake is logged against while its address is not
// proven (no answer to a Retry): anyone can send from any address, so such
// failures name none.
inline constexpr const char* UNPROVEN_SOURCE = "doğrulanmamış adres";

// The log's words for a refusal.
std::string_view refusal_text(Refusal why);

// Counts refusals and logs them at most once per source per interval (the
// line says how many refusals of that source it stands for), so a flood
// cannot flood the log. Thread-safe; one per host, shared by its endpoint
// and its sessions.
class RefusalLog {
 public:
  using Clock = LinePacer::Clock;

  explicit RefusalLog(Clock now = &std::chrono::steady_clock::now,
                      std::chrono::steady_clock::duration interval = std::chrono::minutes(1));

  // Counts one refusal; true when it was logged.
  bool refused(const std::string& source, Refusal why);
  std::uint64_t count(Refusal why) const;
  std::uint64_t lines() const;

 private:
  LinePacer pacer_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, REFUSAL_KINDS> counts_{};
  std::uint64_t lines_ = 0;
};

}  // namespace vesk
