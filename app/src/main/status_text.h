#pragma once

// The status lines of the share and viewer screens: text and colour by state.

#include <string>

#include "app/src/main/theme.h"
#include "app/src/net/host_status.h"
#include "app/src/net/viewer_state.h"

namespace vesk {

struct StatusLine {
  std::string text;
  Colour colour;
  bool operator==(const StatusLine& other) const { return text == other.text && colour.rgb == other.colour.rgb; }
};

// The viewer screen's status bar.
StatusLine viewer_status_line(const ViewerStatus& status);

// The direct share screen's line for a running host.
StatusLine direct_host_status_line(const HostStatus& status);

}  // namespace vesk
