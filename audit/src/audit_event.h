#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk {

// The way a file went during a session.
enum class Direction : std::uint8_t { ToHost, ToViewer };

// One thing that happened on the host. The alternatives' order is part of the
// trail format: names, expectation texts and the CEF table follow it.
class AuditEvent {
 public:
  struct SessionStarted {
    std::string session_id;
    std::string viewer_name;
    std::string viewer_ip;
    bool operator==(const SessionStarted&) const = default;
  };
  struct AuthSucceeded {
    std::string viewer_ip;
    bool operator==(const AuthSucceeded&) const = default;
  };
  struct AuthFailed {
    std::string viewer_ip;
    std::string reason;
    bool operator==(const AuthFailed&) const = default;
  };
  struct SessionEnded {
    std::string session_id;
    std::uint64_t duration_secs = 0;
    std::string reason;
    bool operator==(const SessionEnded&) const = default;
  };
  struct FileTransferred {
    std::string session_id;
    std::string filename;
    std::uint64_t size_bytes = 0;
    Direction direction = Direction::ToHost;
    bool operator==(const FileTransferred&) const = default;
  };
  struct ControlGranted {
    std::string session_id;
    bool operator==(const ControlGranted&) const = default;
  };
  struct ControlRevoked {
    std::string session_id;
    bool operator==(const ControlRevoked&) const = default;
  };
  struct MonitorSelected {
    std::string session_id;
    std::uint32_t monitor_id = 0;
    bool operator==(const MonitorSelected&) const = default;
  };

  using Variant = std::variant<SessionStarted, AuthSucceeded, AuthFailed, SessionEnded,
                               FileTransferred, ControlGranted, ControlRevoked, MonitorSelected>;

  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AuditEvent> &&
           std::is_constructible_v<Variant, T&&>)
      AuditEvent(T&& alternative)  // NOLINT: implicit, so an alternative passes as an event
      : value_(std::forward<T>(alternative)) {}

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  // The variant's name as written in the trail, e.g. "AuthFailed".
  std::string_view name() const;

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  bool operator==(const AuditEvent&) const = default;

 private:
  Variant value_;
};

// Variant names in declaration order.
inline constexpr std::array<std::string_view, 8> kAuditEventNames = {
    "SessionStarted",  "AuthSucceeded",  "AuthFailed",     "SessionEnded",
    "FileTransferred", "ControlGranted", "ControlRevoked", "MonitorSelected"};

inline constexpr std::array<std::string_view, 2> kDirectionNames = {"ToHost", "ToViewer"};

inline std::string_view AuditEvent::name() const { return kAuditEventNames[value_.index()]; }

inline std::string_view direction_name(Direction d) {
  return kDirectionNames[static_cast<std::size_t>(d)];
}

// One line of the trail.
struct AuditRecord {
  std::uint64_t seq = 0;
  std::uint64_t ts_millis = 0;
  AuditEvent event;
  std::string prev_hash;  // 64 lowercase hex digits
  std::string hash;       // 64 lowercase hex digits

  // The record as one CEF line, without a line break.
  std::string to_cef() const;

  bool operator==(const AuditRecord&) const = default;
};

}  // namespace vesk
