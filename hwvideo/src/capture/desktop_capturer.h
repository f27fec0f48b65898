#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "hwvideo/src/capture/pointer_reader.h"

namespace vesk {

class GraphicsDevice;
class DisplayOutput;
class OutputDuplication;
class StagingTexture;

// One desktop image.
struct CapturedFrame {
  // width × height × 4 bytes, rows top to bottom without padding; each pixel
  // B, G, R, A with A always 255.
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
  // Pointer position in pixels relative to the captured output's top left
  // corner when the image was taken (it is not drawn into the image); may lie
  // outside the image. Absent when it could not be read.
  std::optional<PointerPosition> cursor;
};

// Takes pictures of output 0 of the display (the first monitor the display
// lists). Made, used and dropped on one thread.
class DesktopCapturer {
 public:
  static Result<DesktopCapturer> create();
  // The same over a given duplication device.
  static Result<DesktopCapturer> create(std::unique_ptr<GraphicsDevice> device);

  DesktopCapturer(DesktopCapturer&&) noexcept;
  DesktopCapturer& operator=(DesktopCapturer&&) noexcept;
  ~DesktopCapturer();

  // Waits at most timeout_ms for a new desktop image. Nothing when the
  // desktop did not change (pointer moves do not count) or when the display
  // was reconfigured, in which case later images have the new size. An error
  // is permanent for the caller.
  Result<std::optional<CapturedFrame>> capture(uint32_t timeout_ms);

 private:
  DesktopCapturer(std::unique_ptr<GraphicsDevice> device, std::unique_ptr<DisplayOutput> output,
                  std::unique_ptr<OutputDuplication> duplication);

  std::unique_ptr<GraphicsDevice> device_;
  std::unique_ptr<DisplayOutput> output_;
  std::unique_ptr<OutputDuplication> duplication_;
  std::unique_ptr<StagingTexture> staging_;
  uint32_t staging_width_ = 0;
  uint32_t staging_height_ = 0;
};

}  // namespace vesk
