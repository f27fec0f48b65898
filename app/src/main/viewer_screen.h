#pragma once

// The viewer screen: status bar, remote picture with input capture, and the
// notice after a session ended.

namespace vesk {

class App;
class Toolkit;
struct ViewerStatus;

// The disconnect button, then the session's state in its colour.
void session_status_bar(App& app, const ViewerStatus& status);

// The picture scaled into the area, the host's pointer over it, and the
// local input turned into events for the host.
void remote_view(App& app, Toolkit& toolkit);

void ended_session_notice();

// What the disconnect button does.
void disconnect_viewer(App& app);

}  // namespace vesk
