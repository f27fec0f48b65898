#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk {

class X11Connection;

// One display as the display system reports it, cut to the screen: only
// what lies on the screen can be shown (a display entirely off it has no
// area).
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
// The same on a connection the caller holds.
Result<std::vector<DisplayDescription>> enumerate_displays(const X11Connection& conn);

}  // namespace vesk
