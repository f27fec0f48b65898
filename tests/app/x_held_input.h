#pragma once

// What an X server holds down, as any client sees it: the keys of
// QueryKeymap and the pointer buttons of QueryPointer.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace vesk::test {

struct HeldOnDisplay {
  int keys = 0;             // keys down
  std::uint16_t buttons = 0;  // button mask bits (Button1Mask ...)
  bool nothing() const { return keys == 0 && buttons == 0; }
  std::string text() const;
};

// A client of the display in DISPLAY.
class DisplayInput {
 public:
  DisplayInput();
  ~DisplayInput();
  DisplayInput(const DisplayInput&) = delete;
  DisplayInput& operator=(const DisplayInput&) = delete;

  bool ok() const;
  HeldOnDisplay held() const;

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
};

}  // namespace vesk::test
