#pragma once

// What a viewer lets a host's pictures be: bounded by the monitors the host
// has announced this session.

#include <memory>
#include <optional>
#include <vector>

#include "base/guarded.h"
#include "hwvideo/src/decode/picture_bound.h"
#include "hwvideo/src/monitors/monitor_info.h"

namespace vesk {

// Shared between the datagram loop and the reader of the host's announcements.
using SharedPictureBound = std::shared_ptr<Guarded<PictureBound>>;

// A bound that admits a picture of each of these monitors; none when no
// monitor has an area.
std::optional<PictureBound> bound_for(const std::vector<MonitorInfo>& monitors);

}  // namespace vesk
