#include "hwvideo/src/monitors/monitor_list.h"

#include "hwvideo/src/monitors/display_enumeration.h"

namespace vesk {

Result<std::vector<DesktopMonitor>> list_monitors() {
  auto displays = enumerate_displays();
  if (!displays) return std::move(displays).error().context("monitörler alınamadı");
  std::vector<DesktopMonitor> monitors;
  monitors.reserve(displays->size());
  for (const DisplayDescription& d : *displays) {
    monitors.push_back(
        DesktopMonitor{MonitorInfo{d.id, d.name, d.width, d.height, d.is_primary}, d.x, d.y});
  }
  return monitors;
}

}  // namespace vesk
