#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace vesk {

// What a running host shows on its share screen.
struct HostStatus {
  enum class Kind { Waiting, Sharing, Error };

  Kind kind = Kind::Waiting;
  // Sharing: the viewer's label. Error: why the host stopped, or why the
  // last attempt failed. Else empty.
  std::string text;
  // Error of a host that tries again: when its next attempt comes.
  std::optional<std::chrono::system_clock::time_point> retry_at;

  static HostStatus waiting() { return {}; }
  static HostStatus sharing(std::string viewer) { return {Kind::Sharing, std::move(viewer), {}}; }
  static HostStatus error(std::string why) { return {Kind::Error, std::move(why), {}}; }
  static HostStatus retrying(std::string why, std::chrono::system_clock::time_point at) {
    return {Kind::Error, std::move(why), at};
  }

  bool operator==(const HostStatus&) const = default;
};

}  // namespace vesk
