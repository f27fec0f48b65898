#pragma once

#include <memory>
#include <string>

#include "app/src/input/input_synthesizer.h"
#include "base/error.h"

namespace vesk {

// Input synthesis on an X display through XTest. Characters are typed with
// the key that produces them in the current keyboard map (with Shift for the
// second level); a character the map lacks is bound to a spare keycode, which
// stays bound until the spare codes run out or the synthesizer goes, so that
// clients reading the map late still see it. On destruction, held keys and
// buttons are released and the spare keycodes are cleared again.
// display_name: as for DISPLAY; empty means the DISPLAY variable.
Result<std::unique_ptr<InputSynthesizer>> create_x11_input_synthesizer(const std::string& display_name);

}  // namespace vesk
