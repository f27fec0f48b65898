#pragma once

#include <cstdint>
#include <string>

namespace vesk {

// One display of the host, as the monitor list gives it and the session
// messages carry it.
struct MonitorInfo {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // pixels
  bool is_primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

// A display of this computer and where its top left corner lies on the
// desktop, in pixels. The position stays on the host: the session messages
// carry the MonitorInfo alone.
struct DesktopMonitor {
  MonitorInfo info;
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const DesktopMonitor&) const = default;
};

}  // namespace vesk
