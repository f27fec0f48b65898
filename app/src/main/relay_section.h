#pragma once

// The home screen's relay section: which relay to use, sharing this computer
// through it and connecting to another one by its code.

#include <string>

#include "audit/src/shared_audit_log.h"

namespace vesk {

class App;

void relay_section(App& app);
void relay_share_screen(App& app, float width);
void code_zividav_screen(App& app, float width);

// Export and stop, under a running relay host.
void relay_host_controls(App& app, const TrailState& trail);

// The shared relay's access key, with a link to get one.
void access_key_row(App& app);

// What "Röle'ye Kaydol" does.
void relay_register(App& app);

// What the connect-by-code "🔗  Bağlan" does.
void relay_connect(App& app);

}  // namespace vesk
