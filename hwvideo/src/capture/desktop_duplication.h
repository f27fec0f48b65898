#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "hwvideo/src/capture/pointer_reader.h"

// The desktop-duplication service the capturer runs on: a device, its
// adapter's outputs, a duplication per output that hands out desktop images
// as they change, and CPU-readable staging copies of them.

namespace vesk {

class GraphicsDevice;

// The desktop image of one acquired frame; valid until the frame is released.
class DesktopResource {
 public:
  virtual ~DesktopResource() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
};

// A CPU-readable image of a fixed size.
class StagingTexture {
 public:
  virtual ~StagingTexture() = default;
};

struct MappedTexture {
  const uint8_t* data = nullptr;
  // Bytes from one row to the next, at least width × 4.
  uint32_t row_pitch = 0;
};

struct DuplicationFrameInfo {
  // Monotonic nanoseconds of the newest desktop image; 0 when the frame
  // carries no new image.
  int64_t last_present_time = 0;
  // Pointer position relative to the output's top left corner, if known.
  std::optional<PointerPosition> pointer;
};

enum class AcquireStatus {
  Acquired,
  // No new image within the timeout.
  WaitTimeout,
  // The display was reconfigured; this duplication is dead and the output
  // must be looked up and duplicated anew.
  AccessLost,
};

struct AcquiredFrame {
  AcquireStatus status = AcquireStatus::WaitTimeout;
  DuplicationFrameInfo info;
  // Present when status is Acquired.
  std::unique_ptr<DesktopResource> resource;
};

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // Waits at most timeout_ms. A frame that was Acquired must be released
  // before the next call.
  virtual Result<AcquiredFrame> acquire_next_frame(uint32_t timeout_ms) = 0;
  virtual void release_frame() = 0;
};

class DisplayOutput {
 public:
  virtual ~DisplayOutput() = default;
  virtual Result<std::unique_ptr<OutputDuplication>> duplicate_output(GraphicsDevice& device) = 0;
};

class GraphicsAdapter {
 public:
  virtual ~GraphicsAdapter() = default;
  virtual Result<std::unique_ptr<DisplayOutput>> enum_outputs(uint32_t index) = 0;
};

class GraphicsDevice {
 public:
  virtual ~GraphicsDevice() = default;
  virtual Result<std::unique_ptr<GraphicsAdapter>> adapter() = 0;
  // An image the CPU can read, width × height BGRA pixels.
  virtual Result<std::unique_ptr<StagingTexture>> create_staging_texture(uint32_t width, uint32_t height) = 0;
  virtual Status copy_resource(const DesktopResource& source, StagingTexture& target) = 0;
  virtual Result<MappedTexture> map(StagingTexture& texture) = 0;
  virtual void unmap(StagingTexture& texture) = 0;
};

// The device of the current display (DISPLAY).
Result<std::unique_ptr<GraphicsDevice>> create_graphics_device();

}  // namespace vesk
