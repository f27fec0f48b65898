#pragma once

#include <functional>

namespace vesk {

// Asks the window to draw again soon. Callable from any thread; may be empty.
using RepaintHandle = std::function<void()>;

inline void request_repaint(const RepaintHandle& repaint) {
  if (repaint) repaint();
}

}  // namespace vesk
