#pragma once

// The unattended-access section of the home screen: the one-time set-up
// with the web service, then the running unattended host's state and
// controls.

#include <string_view>

namespace vesk {

class App;

void unattended_panel(App& app);

// Starts the relay host in unattended mode at the shared relay when
// unattended access is on, and keeps its handle in `relay_host` (a handle
// already there is released, not stopped). Nothing starts when `relay_pin`
// is not 64 hex digits.
void start_unattended_host(App& app);
void start_unattended_host(App& app, std::string_view relay_pin);

// The set-up button is enabled: an e-mail that is not blank, an account
// password, a fixed password of at least 4 bytes, and no set-up running.
bool setup_button_enabled(const App& app);

// The set-up click: starts the worker with the trimmed e-mail.
void begin_unattended_setup(App& app);

// Takes the worker's result out of its slot, if one came, and applies it:
// on a token, unattended access is saved on, autostart written and the host
// started; on a failure, its text shows under the form.
void take_setup_result(App& app);

// The autostart check box changed.
void change_unattended_autostart(App& app, bool autostart);

// "Gözetimsiz erişimi kapat": off in the settings, no autostart, and every
// host stopped. The token and password stay saved.
void turn_off_unattended(App& app);

}  // namespace vesk
