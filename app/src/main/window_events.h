#pragma once

// The event loop's wait, for the thread that runs the window.

namespace vesk {

// Processes the window system's events once there are any, `wake_fd` is
// readable or `timeout_ms` has passed (negative: no limit). Only the calling
// thread touches the window system's connection, so an event on it is either
// already queued, which is looked at before sleeping, or still on the socket,
// which ends the sleep.
void wait_window_events(int wake_fd, int timeout_ms);

}  // namespace vesk
