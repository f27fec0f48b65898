#pragma once

// The unattended-access section of the home screen: the one-time set-up
// with the web service, then the running unattended host's state and
// controls.

#include <string_view>

namespace vesk {

class App;

void unattended_panel(App& app);

// Starts the relay host in unattended mode at the shared relay when
// unattended access is on, and keeps its handle in `relay_host`. A host
// already there (from the relay share screen) is stopped first, so its
// session ends properly. Nothing starts when `relay_pin` is not 64 hex digits.
void start_unattended_host(App& app);
void start_unattended_host(App& app, std::string_view relay_pin);

// The set-up button is enabled: an e-mail that is not blank, an account
// password, a fixed password of at least 4 bytes, and no set-up running.
bool setup_button_enabled(const App& app);

// The set-up click: starts the worker with the trimmed e-mail.
void begin_unattended_setup(App& app);

// Takes the worker's result out of its slot, if one came, and applies it:
// on a usable token that could be saved, unattended access is on, the
// autostart entry written and the host started; on a failure, an unusable
// token or settings that cannot be saved, nothing is turned on and the text
// shows under the form. A failed autostart entry shows too.
void take_setup_result(App& app);

// The autostart check box changed: the entry, then the settings; a failure
// changes neither and shows, naming the file.
void change_unattended_autostart(App& app, bool autostart);

// "Gözetimsiz erişimi kapat": every host stopped at once, then off in the
// settings and no autostart. When the settings cannot be saved the section
// stays on, as the file does, and says so. The token and password stay saved.
void turn_off_unattended(App& app);

}  // namespace vesk
