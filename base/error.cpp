/*
 * Joins the chain with ": "; empty leading texts add no separator.
 */
#include "base/error.h"

namespace vesk {

std::string Error::describe() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

}  // namespace vesk
