#pragma once

// Raw input of one frame, in arrival order, as the window system reported it.
// The toolkit's own input handling runs beside this list; the remote view
// needs the events themselves (repeat flags, exact wheel deltas, button
// positions), which the toolkit does not keep.

#include <variant>
#include <vector>

namespace vesk {

enum class KeyAction { Press, Release, Repeat };

struct RawKey {
  int key = 0;  // GLFW key code
  KeyAction action = KeyAction::Press;
  bool operator==(const RawKey&) const = default;
};

struct RawChar {
  char32_t code_point = 0;
  bool operator==(const RawChar&) const = default;
};

// Mouse button, GLFW numbering (0 primary, 1 secondary, 2 middle, ...), at
// the pointer position in window points when it happened.
struct RawButton {
  int button = 0;
  bool pressed = false;
  float x = 0;
  float y = 0;
  bool operator==(const RawButton&) const = default;
};

// Wheel movement as reported: lines for a notched wheel, finer steps for a
// touchpad.
struct RawScroll {
  float dx = 0;
  float dy = 0;
  bool operator==(const RawScroll&) const = default;
};

// The window gained or lost the keyboard focus.
struct RawFocus {
  bool focused = false;
  bool operator==(const RawFocus&) const = default;
};

using RawEvent = std::variant<RawKey, RawChar, RawButton, RawScroll, RawFocus>;
using RawEvents = std::vector<RawEvent>;

}  // namespace vesk
