#pragma once

// Closing the program ends its sessions as the stop buttons do, on the
// record, before the process goes.

#include <chrono>

namespace vesk {

class App;

// How long closing waits for the sessions to end on their own.
inline constexpr std::chrono::milliseconds SESSION_CLOSE_LIMIT{1000};

// Stops the hosts and the viewer as their stop buttons do, then waits up to
// `limit` for their threads to finish: each host session recorded as ended
// and each peer told. A host session still open after that is cut off: its
// end is recorded with SESSION_CUT_OFF_REASON, and nothing more is recorded
// for it or for a session that would start later.
void close_sessions(App& app, std::chrono::steady_clock::duration limit = SESSION_CLOSE_LIMIT);

}  // namespace vesk
