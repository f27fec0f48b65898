#include "app/src/main/session_close.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/src/main/app.h"
#include "tests/app/session_net.h"
#include "tests/ui/fake_app.h"

namespace vesk {
namespace {

struct CloseCase {
  const char* name;
  bool host_ends_in_time;
  const char* recorded_reason;
};

class SessionClose : public ::testing::TestWithParam<CloseCase> {};

// Closing stops the host and the viewer as their buttons do. A host that
// ends in time records its session's end itself; one that does not is cut
// off, and its own late end adds nothing.
TEST_P(SessionClose, EverySessionOfTheHostEndsOnTheTrail) {
  const CloseCase& c = GetParam();
  test::TempDir temp;
  const auto trail = temp.path() / "vesk-audit.jsonl";
  auto audit_log = open_shared_audit_log(trail);
  ASSERT_TRUE(audit_log);

  DirectHostHandle host = test::fake_direct_host_handle();
  host.ended = std::make_shared<std::atomic<bool>>(false);
  host.open_sessions = std::make_shared<OpenSessions>();
  auto session = host.open_sessions->start(*audit_log, AuditEvent::SessionStarted{"1-a", "EV-PC", "10.0.0.2:5000"});
  ASSERT_TRUE(session);
  ViewerParts viewer = make_viewer_parts(nullptr);

  auto cut_off_seen = std::make_shared<std::atomic<bool>>(false);
  // The host's and the viewer's threads, each ending once told to stop.
  std::thread host_thread([&, stop = host.stop, ended = host.ended] {
    while (!stop->load()) std::this_thread::yield();
    if (!c.host_ends_in_time) {
      while (!cut_off_seen->load()) std::this_thread::yield();
    }
    session->record(SESSION_ENDED_REASON);
    ended->store(true);
  });
  std::thread viewer_thread([shared = viewer.shared] {
    while (!shared.stop->load()) std::this_thread::yield();
    shared.status->set(ViewerStatus::closed());
  });

  App app;
  app.direct_host = host;
  app.viewer = std::move(viewer.handle);
  // A host that ends is waited for however long it takes here; one that
  // does not is given no time at all.
  close_sessions(app, c.host_ends_in_time ? std::chrono::minutes(5) : std::chrono::milliseconds(0));
  cut_off_seen->store(true);
  host_thread.join();
  viewer_thread.join();

  EXPECT_FALSE(app.direct_host);
  EXPECT_FALSE(app.viewer);
  EXPECT_TRUE(viewer.shared.stop->load());
  std::vector<std::string> reasons;
  for (const AuditEvent& event : test::trail_events(trail)) {
    if (const auto* ended = event.get_if<AuditEvent::SessionEnded>()) reasons.push_back(ended->reason);
  }
  EXPECT_EQ(reasons, std::vector<std::string>{c.recorded_reason});
}

INSTANTIATE_TEST_SUITE_P(Hosts, SessionClose,
                         ::testing::Values(CloseCase{"EndsInTime", true, SESSION_ENDED_REASON},
                                           CloseCase{"Stuck", false, SESSION_CUT_OFF_REASON}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk
