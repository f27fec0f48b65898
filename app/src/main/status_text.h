#pragma once

// The status lines of the share and viewer screens: text and colour by state.

#include <chrono>
#include <optional>
#include <string>

#include "app/src/host/host_status.h"
#include "app/src/main/theme.h"
#include "app/src/viewer/viewer_state.h"
#include "audit/src/shared_audit_log.h"

namespace vesk {

struct StatusLine {
  std::string text;
  Colour colour;
  bool operator==(const StatusLine& other) const {
    return text == other.text && colour.rgb == other.colour.rgb;
  }
};

// "HH:MM:SS" of `at` in local time.
std::string clock_time_text(std::chrono::system_clock::time_point at);

// The viewer screen's status bar.
StatusLine viewer_status_line(const ViewerStatus& status);

// The direct share screen's line for a running host.
StatusLine direct_host_status_line(const HostStatus& status);

// The relay share screen's line for its host. `ended`: the host's thread is
// gone, so it no longer waits or shares whatever its last status says.
StatusLine relay_host_status_line(const HostStatus& status, bool ended);

// The share screens' line under the trail while it is not written as it
// should be: none while every record reaches it.
std::optional<StatusLine> trail_notice_line(const TrailState& trail);

// The unattended section's line for the unattended host. `ended`: the host
// has stopped for good, so an error is not retried; otherwise an error says
// when the next attempt comes.
StatusLine unattended_host_status_line(const HostStatus& status, bool ended);

}  // namespace vesk
