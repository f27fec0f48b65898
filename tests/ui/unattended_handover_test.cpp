// Finishing the unattended set-up while a relay share runs: the share's
// session ends as a stop would end it, recorded in the trail and its viewer
// told, before the unattended host takes the slot.

#include <gtest/gtest.h>

#include <variant>

#include "app/src/main/unattended_panel.h"
#include "app/src/relay/relay_host.h"
#include "app/src/relay/relay_viewer.h"
#include "audit/src/audit_event.h"
#include "tests/app/session_doubles.h"
#include "tests/app/session_net.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"
#include "tests/ui/relay_app_fixture.h"

namespace vesk {
namespace {

using test::eventually;
using UnattendedHandover = test::RelayAppTest;

TEST_F(UnattendedHandover, SetUpDuringARelayShareEndsThatShareFirst) {
  auto relay = test::TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().describe();
  test::TempDir dir;
  test::MediaDoubles doubles;
  // The share screen's host is real; the unattended one stays a fake.
  auto fake_host = app_->relay_modes.start_host;
  app_->relay_modes.start_host = [&](std::string relay_addr, Fingerprint relay_pin,
                                     std::string token, std::string password, bool unattended,
                                     RepaintHandle repaint) {
    if (unattended)
      return fake_host(relay_addr, relay_pin, token, password, unattended, repaint);
    return start_relay_host(relay_addr, relay_pin, token, password, false,
                            HostEnvironment{dir.path(), HostSessionOptions{doubles.host_media()}},
                            repaint);
  };
  app_->relay_host = app_->relay_modes.start_host((*relay)->address_text(), (*relay)->pin(),
                                                  "anahtar", "123456", false, app_->repaint);
  const RelayHostHandle share = *app_->relay_host;
  const Fingerprint code = *parse_hex32(share.device_code);
  ASSERT_TRUE((*relay)->wait_for_registration(host_id_from_fingerprint(code)));

  auto cancel = oneshot<Unit>();
  ViewerHandle viewer = start_relay_viewer((*relay)->address_text(), (*relay)->pin(), code,
                                           "anahtar", "123456", "izleyici", {},
                                           std::move(cancel.second), doubles.viewer_media());
  ASSERT_TRUE(eventually([&] { return share.approval_pending->load(); }));
  share.answer_approval(true);
  ASSERT_TRUE(eventually([&] { return viewer.status->get().kind == ViewerStatus::Kind::Zividaved; }))
      << viewer.status->get().text;

  app_->setup_fixed_password = "sabit-1";
  app_->setup_result.store(SetupResult::device_token("device-token-1"));
  draw_frame();
  ASSERT_EQ(host_calls_.size(), 1u);
  EXPECT_TRUE(host_calls_[0].unattended_mode);
  EXPECT_TRUE(share.stop->load());

  // The viewer is told and the share's thread ends; the trail holds the end.
  ASSERT_TRUE(eventually([&] {
    const auto kind = viewer.status->get().kind;
    return kind == ViewerStatus::Kind::Closed || kind == ViewerStatus::Kind::Failed;
  }));
  ASSERT_TRUE(eventually([&] { return share.ended->load(); }));
  const auto events = test::trail_events(share.audit_path);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<AuditEvent::SessionEnded>(events.back().value()))
      << events.size();
  viewer.stop->store(true);
}

}  // namespace
}  // namespace vesk
