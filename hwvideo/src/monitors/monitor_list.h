#pragma once

#include <vector>

#include "base/error.h"
#include "hwvideo/src/monitors/monitor_info.h"

namespace vesk {

// The displays of this computer, in the order the display system lists them;
// possibly empty. Fails with "monitörler alınamadı".
Result<std::vector<DesktopMonitor>> list_monitors();

}  // namespace vesk
