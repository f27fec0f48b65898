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

}  // namespace vesk
