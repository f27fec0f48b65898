#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"

namespace vesk {

// A pointer position in pixels.
struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// Where an image's top left pixel lies on the desktop, in pixels.
struct DesktopOrigin {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const DesktopOrigin&) const = default;
};

// One desktop image.
struct CapturedFrame {
  // width × height × 4 bytes, rows top to bottom without padding; each pixel
  // B, G, R, A with A always 255.
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
  // Pointer position in pixels relative to the captured monitor's top left
  // corner when the image was taken (it is not drawn into the image); may lie
  // outside the image. Absent when it could not be read.
  std::optional<PointerPosition> cursor;
  // The desktop rectangle the image shows starts here (its size is the
  // image's); absent for a source that is not a part of this desktop.
  std::optional<DesktopOrigin> origin;
};

// Takes pictures of the monitor the host shares (see shared_monitor), chosen
// anew after every display change. Made, used and dropped
// on one thread (the host's capture thread).
class DesktopCapturer {
 public:
  virtual ~DesktopCapturer() = default;

  // Waits at most timeout_ms for a new desktop image. The first call after
  // creation hands out the current desktop. Nothing when the desktop did not
  // change (pointer moves do not count) or when the display was reconfigured,
  // in which case later images have the new size. An error is permanent for
  // the caller.
  virtual Result<std::optional<CapturedFrame>> capture(uint32_t timeout_ms) = 0;
};

// The capturer of the current display (DISPLAY).
Result<std::unique_ptr<DesktopCapturer>> create_desktop_capturer();

}  // namespace vesk
