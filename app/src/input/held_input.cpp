/*
 * Keeps the held controls in a press-ordered list searched linearly; controls compare by kind and
 * value, so a second press adds nothing.
 */
#include "app/src/input/held_input.h"

#include <algorithm>
#include <utility>

namespace vesk {

void HeldInput::pressed(const HeldControl& control) {
  if (!contains(control)) held_.push_back(control);
}

bool HeldInput::released(const HeldControl& control) {
  const auto it = std::find(held_.begin(), held_.end(), control);
  if (it == held_.end()) return false;
  held_.erase(it);
  return true;
}

bool HeldInput::contains(const HeldControl& control) const {
  return std::find(held_.begin(), held_.end(), control) != held_.end();
}

std::vector<HeldControl> HeldInput::take_all() {
  // Empties the list while handing it over; after pressing A then B, this returns B, A.
  std::vector<HeldControl> all = std::exchange(held_, {});
  std::reverse(all.begin(), all.end());
  return all;
}

}  // namespace vesk
