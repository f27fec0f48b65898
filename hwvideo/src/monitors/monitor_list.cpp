/*
 * Turns the enumerated displays into monitors with desktop positions and picks the one to share.
 * Order and ids pass through unchanged, and displays without area stay in the list until the
 * choice is made.
 */
#include "hwvideo/src/monitors/monitor_list.h"

#include <algorithm>

namespace vesk {

Result<std::vector<DesktopMonitor>> list_monitors() {
  auto displays = enumerate_displays();
  if (!displays) return std::move(displays).error().context("monitörler alınamadı");
  return to_desktop_monitors(*displays);
}

std::vector<DesktopMonitor> to_desktop_monitors(const std::vector<DisplayDescription>& displays) {
  std::vector<DesktopMonitor> monitors;
  monitors.reserve(displays.size());
  for (const DisplayDescription& d : displays) {
    monitors.push_back(
        DesktopMonitor{MonitorInfo{d.id, d.name, d.width, d.height, d.is_primary}, d.x, d.y});
  }
  return monitors;
}

std::optional<DesktopMonitor> shared_monitor(const std::vector<DesktopMonitor>& monitors) {
  const auto shown = [](const DesktopMonitor& m) { return m.info.width > 0 && m.info.height > 0; };
  // A primary monitor with no area does not match, so the second search can fall back to the first
  // one that has some.
  auto it = std::find_if(monitors.begin(), monitors.end(),
                         [&](const DesktopMonitor& m) { return shown(m) && m.info.is_primary; });
  if (it == monitors.end()) it = std::find_if(monitors.begin(), monitors.end(), shown);
  if (it == monitors.end()) return std::nullopt;
  return *it;
}

}  // namespace vesk
