/*
 * Collects what the running hosts and the viewer will report their end through, asks them to stop,
 * polls until they have finished or the deadline passes, and then cuts off the host sessions still
 * open.
 */
#include "app/src/main/session_close.h"

#include <spdlog/logger.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/src/main/app.h"
#include "app/src/main/viewer_screen.h"
#include "base/log.h"

namespace vesk {
namespace {

constexpr std::chrono::milliseconds CLOSE_POLL{10};

// What is still to end once the window has let go of its handles.
struct Running {
  std::vector<std::shared_ptr<std::atomic<bool>>> hosts;  // their `ended` flags
  std::vector<std::shared_ptr<OpenSessions>> sessions;
  std::shared_ptr<Guarded<ViewerStatus>> viewer;

  template <typename Handle>
  void add_host(const Handle& host) {
    // A host without an `ended` flag is not waited for, though its sessions can still be cut off.
    if (host.ended) hosts.push_back(host.ended);
    if (host.open_sessions) sessions.push_back(host.open_sessions);
  }

  bool finished() const {
    for (const auto& ended : hosts) {
      if (!ended->load()) return false;
    }
    if (!viewer) return true;
    // A viewer counts as finished on failure as well as on a normal close.
    const ViewerStatus::Kind kind = viewer->get().kind;
    return kind == ViewerStatus::Kind::Closed || kind == ViewerStatus::Kind::Failed;
  }
};

}  // namespace

void close_sessions(App& app, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Running running;
  // The shared pointers are copied before the stop calls, so the flags and sessions stay reachable
  // whatever those calls do to the app's handles.
  if (app.direct_host) running.add_host(*app.direct_host);
  if (app.relay_host) running.add_host(*app.relay_host);
  if (app.viewer) running.viewer = app.viewer->status;
  app.stop_hosting();
  disconnect_viewer(app);

  while (!running.finished() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(CLOSE_POLL);
  }
  // Runs even when the wait ended early, since cut_off also bars sessions that would start later.
  for (const auto& sessions : running.sessions) {
    if (const std::size_t cut = sessions->cut_off(); cut > 0) {
      log::app().warn("kapanışta bitmeyen {} oturum kesildi", cut);
    }
  }
}

}  // namespace vesk
