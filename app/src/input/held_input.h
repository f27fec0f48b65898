#pragma once

#include <variant>
#include <vector>

#include "app/src/input/input_synthesizer.h"

namespace vesk {

// A button, a named key or the key of a character.
using HeldControl = std::variant<SynthButton, SynthKey, char32_t>;

// What the viewer holds down on this desktop: each control pressed and not
// yet released, once, in the order pressed.
class HeldInput {
 public:
  void pressed(const HeldControl& control);
  // False when the control was not held.
  bool released(const HeldControl& control);
  bool contains(const HeldControl& control) const;
  bool empty() const { return held_.empty(); }
  // Everything held, the last pressed first; holds nothing afterwards.
  std::vector<HeldControl> take_all();

 private:
  std::vector<HeldControl> held_;
};

}  // namespace vesk
