#pragma once

// The prompt that asks the local user to let a viewer in through the relay.

#include <optional>

namespace vesk {

class App;
struct RelayHostHandle;

// The floating prompt, centred and fixed over everything, while the relay
// host waits for an answer.
void approval_prompt(App& app);

// The prompt's body: the question and the buttons.
void approval_window(const std::optional<RelayHostHandle>& relay_host);

// "✅  Onayla" and "❌  Reddet"; the first click answers, later ones do nothing.
void approval_buttons(const std::optional<RelayHostHandle>& relay_host);

}  // namespace vesk
