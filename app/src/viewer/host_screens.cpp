/*
 * Folds the announced monitors into one bound, widening it for each in turn; a monitor with a zero
 * side is skipped.
 */
#include "app/src/viewer/host_screens.h"

namespace vesk {

std::optional<PictureBound> bound_for(const std::vector<MonitorInfo>& monitors) {
  std::optional<PictureBound> bound;
  for (const MonitorInfo& m : monitors) {
    if (m.width == 0 || m.height == 0) continue;
    const PictureBound one = PictureBound::for_monitor(m.width, m.height);
    bound = bound ? bound->covering(one) : one;
  }
  return bound;
}

}  // namespace vesk
