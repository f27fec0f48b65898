#pragma once

#include <optional>
#include <vector>

#include "base/error.h"
#include "hwvideo/src/monitors/display_enumeration.h"
#include "hwvideo/src/monitors/monitor_info.h"

namespace vesk {

// The displays of this computer, in the order the display system lists them;
// possibly empty. Fails with "monitörler alınamadı".
Result<std::vector<DesktopMonitor>> list_monitors();

std::vector<DesktopMonitor> to_desktop_monitors(const std::vector<DisplayDescription>& displays);

// The monitor a host shares, by one rule for the session and the capturer:
// the primary one, else the first listed; monitors with no area on the
// screen are passed over. None when no monitor has any.
std::optional<DesktopMonitor> shared_monitor(const std::vector<DesktopMonitor>& monitors);

}  // namespace vesk
