#pragma once

// What the screens need from the window shell beyond the immediate-mode
// toolkit itself: window commands, the frame's raw input, textures and a
// repaint handle. The GLFW shell implements it; tests supply their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/src/main/frame_events.h"

namespace vesk {

// Asks the window to draw a new frame soon. Copyable; callable from any
// thread, also after the window has gone (then it does nothing).
using RepaintHandle = std::function<void()>;

// Asks the window to close, as its close button does. Copyable; callable
// from any thread, also after the window has gone (then it does nothing).
using CloseHandle = std::function<void()>;

// An RGBA texture owned by the shell's graphics context. Linear filtering,
// clamped edges, no mipmaps. Must be released on the main thread.
class Texture {
 public:
  virtual ~Texture() = default;
  // The toolkit's handle for drawing it as an image.
  virtual void* id() const = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Replaces the picture (and size). `rgba` holds width x height x 4 bytes.
  virtual void set_image(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) = 0;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Window commands from the own top bar (the window has no system frame).
  // start_window_move: the window follows the pointer until the primary
  // button is released.
  virtual void start_window_move() = 0;
  virtual bool is_maximised() const = 0;
  virtual void set_maximised(bool maximised) = 0;
  virtual void minimise() = 0;
  virtual void close() = 0;

  // Raw events since the previous frame (see frame_events.h).
  virtual const RawEvents& frame_events() const = 0;

  virtual RepaintHandle repaint_handle() const = 0;
  virtual CloseHandle close_handle() const = 0;

  virtual std::unique_ptr<Texture> create_texture(const std::string& name, std::uint32_t width,
                                                  std::uint32_t height, std::span<const std::uint8_t> rgba) = 0;
};

}  // namespace vesk
