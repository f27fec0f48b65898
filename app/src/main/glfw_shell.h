#pragma once

// The native window: GLFW + OpenGL 3 + the immediate-mode toolkit. Runs the
// event loop on the calling (main) thread and draws only when something
// happened: input, a window change, or a repaint request.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/src/main/toolkit.h"
#include "base/error.h"

namespace vesk {

struct WindowOptions {
  std::string title;
  int width = 0;  // inner size, points
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::vector<std::uint8_t> icon_rgba;  // icon_side x icon_side RGBA, may be empty
  int icon_side = 0;
  bool decorations = true;  // system title bar and frame
};

// The application object the shell owns for the life of the window.
class Application {
 public:
  virtual ~Application() = default;
  // One frame, inside the toolkit's frame; called on the main thread.
  virtual void update(Toolkit& toolkit) = 0;
  // Once, after the window closed (its close button, the window system or a
  // close handle) and before the object goes; may take about a second to
  // end what the application runs.
  virtual void window_closed() {}
};

// Called once when the window and the toolkit context exist.
using AppCreator = std::function<std::unique_ptr<Application>(Toolkit& toolkit)>;

// Blocks until the window closes and the application has ended what it runs. Fails when the window system or the
// graphics context cannot be set up; the error names the window system's
// own reason.
Status run_native(const std::string& app_name, const WindowOptions& options, const AppCreator& creator);

}  // namespace vesk
