#pragma once

// Announcing the host's monitors again mid-session: a screen that grows (a
// monitor removed or added, a new resolution) makes pictures larger than the
// list sent at login, and the viewer bounds pictures by what was announced.

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <variant>
#include <vector>

#include "app/src/protocol/message.h"
#include "base/channel.h"
#include "base/error.h"
#include "hwvideo/src/monitors/monitor_info.h"
#include "net/src/lib/quic_connection.h"

namespace vesk {

// How long the capture thread holds a picture of a changed screen back for
// the announcement; a viewer that reads nothing must not stop the video.
inline constexpr std::chrono::milliseconds ANNOUNCE_WAIT{500};

// One request: the channel closes once the list is written or given up.
using AnnounceRequest = Sender<std::monostate>;

// The `MonitorList` message of these monitors.
Message monitor_list_message(const std::vector<DesktopMonitor>& monitors);

// Writes the host's current monitors on the session stream for each request,
// until the requests close or a write fails. A list that cannot be read is
// skipped.
asio::awaitable<void> announce_monitor_changes(SendStream stream, Receiver<AnnounceRequest> requests,
                                               std::function<Result<std::vector<DesktopMonitor>>()> list_monitors);

// The capture thread's side: asks for an announcement and waits until it is
// written, the announcer is gone or ANNOUNCE_WAIT has passed.
std::function<void()> announce_and_wait(Sender<AnnounceRequest> requests);

}  // namespace vesk
