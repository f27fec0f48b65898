#pragma once

#include <vector>

#include "app/src/net/message.h"
#include "base/error.h"

namespace vesk {

// The displays of this computer, in the order the display system lists them;
// possibly empty. Fails with "monitörler alınamadı".
Result<std::vector<MonitorInfo>> list_monitors();

}  // namespace vesk
