#pragma once

#include <string>
#include <utility>

namespace vesk {

// What a running host shows on its share screen.
struct HostStatus {
  enum class Kind { Waiting, Sharing, Error };

  Kind kind = Kind::Waiting;
  // Sharing: the viewer's label. Error: why the host stopped. Else empty.
  std::string text;

  static HostStatus waiting() { return {}; }
  static HostStatus sharing(std::string viewer) { return {Kind::Sharing, std::move(viewer)}; }
  static HostStatus error(std::string why) { return {Kind::Error, std::move(why)}; }

  bool operator==(const HostStatus&) const = default;
};

}  // namespace vesk
