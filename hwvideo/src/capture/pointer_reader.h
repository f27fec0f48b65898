#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace vesk {

// A pointer position in desktop pixels.
struct PointerPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerPosition&) const = default;
};

// Reads where the pointer is on the desktop. Used on one thread.
class PointerReader {
 public:
  virtual ~PointerReader() = default;
  virtual Result<PointerPosition> position() = 0;
};

// The reader of the current display (DISPLAY).
Result<std::unique_ptr<PointerReader>> create_pointer_reader();

}  // namespace vesk
