#pragma once

// The window's own wake-up: other threads ask the window for a frame or its
// close by writing here, never through the window system's connection. A
// worker that flushed that connection could read the window manager's close
// message off the socket while the event loop sleeps on it, and nothing would
// wake the loop for it.

#include <memory>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vesk {

class WindowWake {
 public:
  static Result<std::shared_ptr<WindowWake>> create();

  // Any thread, any time, also after the window has gone.
  void wake() const;
  // For the event loop's wait.
  int fd() const { return fd_.get(); }
  // Takes back every wake-up so far; the loop then looks at what they asked.
  void clear() const;

 private:
  explicit WindowWake(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vesk
