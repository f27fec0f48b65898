#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace vesk {

// The service's name, as it appears in "<name> başlatılamadı: ..." texts.
inline constexpr std::string_view INPUT_SYNTHESIZER_NAME = "XTest";

enum class SynthButton { Left, Right, Middle };

enum class ScrollAxis { Vertical, Horizontal };

// Keys pressed by name; F1..F12 are contiguous.
enum class SynthKey {
  Return, Backspace, Tab, Escape, Space, Delete, Home, End, PageUp, PageDown,
  Up, Down, Left, Right, Shift, Control, Alt, Meta, CapsLock,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Function key n, 1 ≤ n ≤ 12.
constexpr SynthKey function_key(unsigned n) {
  return static_cast<SynthKey>(static_cast<unsigned>(SynthKey::F1) + (n - 1));
}

struct DesktopPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const DesktopPoint&) const = default;
};

// Synthesises pointer, wheel and keyboard input on this computer's desktop.
// Made, used and dropped on one thread. Every operation returns an error with
// a text when the display refuses it. Keys and buttons still held when the
// synthesizer goes are released then.
class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;

  // Absolute move in desktop pixels; the display keeps the pointer on screen.
  virtual Status move_pointer(int32_t x, int32_t y) = 0;
  virtual Status button(SynthButton button, bool pressed) = 0;
  // |amount| whole wheel steps. Positive turns the vertical wheel down
  // (towards the user) and the horizontal wheel right.
  virtual Status scroll(int32_t amount, ScrollAxis axis) = 0;
  virtual Status key(SynthKey key, bool pressed) = 0;
  // The key that produces the Unicode character c (with Shift when the
  // character needs it).
  virtual Status char_key(char32_t c, bool pressed) = 0;
  // Types each character of the UTF-8 text (press and release).
  virtual Status text(std::string_view utf8) = 0;
  virtual Result<DesktopPoint> pointer_position() = 0;
};

// The synthesizer of the current display (DISPLAY), with default settings.
Result<std::unique_ptr<InputSynthesizer>> create_input_synthesizer();

}  // namespace vesk
