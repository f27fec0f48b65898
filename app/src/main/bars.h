#pragma once

// The window's own title bar and the home screen's status bar.

#include <cstdint>

namespace vesk {

class App;
class Toolkit;

// Title row and window buttons; the whole bar moves the window when dragged
// and maximises or restores it on a double click.
void top_bar(App& app, Toolkit& toolkit);

// Close, maximise and minimise, from the right edge leftwards.
void window_buttons(Toolkit& toolkit);

// Service host, relay state and the relay host's audit record count, and
// the encryption badge.
void bottom_bar(App& app);

}  // namespace vesk
