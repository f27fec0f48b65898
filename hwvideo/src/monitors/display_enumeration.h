#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk {

// One display as the display system reports it.
struct DisplayDescription {
  uint32_t id = 0;
  std::string name;
  int32_t x = 0;  // top left corner on the desktop, in pixels
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;
};

// All displays of the current display server (DISPLAY), in its order.
Result<std::vector<DisplayDescription>> enumerate_displays();

}  // namespace vesk
