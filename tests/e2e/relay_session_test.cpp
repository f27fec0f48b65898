// A relay session between two windows' states: the host registers from the
// relay share screen at a real loopback relay, a viewer connects by code,
// the host's user approves in the prompt, the picture arrives, and both end.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/src/main/app.h"
#include "app/src/main/device.h"
#include "app/src/main/relay_section.h"
#include "app/src/main/viewer_screen.h"
#include "app/src/relay/relay_viewer.h"
#include "relay/src/lib/relay_message.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"
#include "tests/support/xvfb_display.h"
#include "tests/ui/fake_toolkit.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;

// An App as the window builds it, with its relay host keeping its files in
// `dir` and the user's own relay chosen.
std::unique_ptr<App> relay_app(FakeToolkit& toolkit, const fs::path& dir, const TestRelay& relay,
                               std::string device_name) {
  auto app = std::make_unique<App>();
  app->device_name = std::move(device_name);
  app->session_password = new_session_password();
  app->repaint = toolkit.repaint_handle();
  app->relay_modes.start_host = [dir](std::string relay_addr, Fingerprint relay_pin,
                                      std::string token, std::string password,
                                      bool unattended_mode, RepaintHandle repaint) {
    return start_relay_host(std::move(relay_addr), relay_pin, std::move(token), std::move(password),
                            unattended_mode, HostEnvironment{dir, {}}, std::move(repaint));
  };
  app->use_builtin_relay = false;
  app->relay_address = relay.address_text();
  app->relay_code = relay.pin_hex();
  return app;
}

class RelaySession : public ::testing::Test {
 protected:
  TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(RelaySession, ApprovedViewerSeesTheHostAndBothEnd) {
  auto display = XvfbDisplay::start({640, 480});
  ASSERT_TRUE(display) << display.error().describe();
  ScopedEnv display_env("DISPLAY", display->name());
  auto relay = TestRelay::start();
  ASSERT_TRUE(relay) << relay.error().describe();

  HeadlessContext context;
  FakeToolkit host_toolkit;
  FakeToolkit viewer_toolkit;
  auto host = relay_app(host_toolkit, dir_, **relay, "OFIS-PC");
  host->fonts = build_fonts(*ImGui::GetIO().Fonts);
  auto viewer = relay_app(viewer_toolkit, dir_, **relay, "EV-PC");  // never drawn
  const auto host_frame = [&] { context.frame([&] { host->draw(host_toolkit); }); };

  relay_register(*host);
  ASSERT_FALSE(host->relay_error);
  ASSERT_TRUE(host->relay_host);
  const std::string code = host->relay_host->device_code;
  ASSERT_TRUE((*relay)->wait_for_registration(host_id_from_fingerprint(*parse_hex32(code))));
  host_frame();

  viewer->zividav_code = code;
  viewer->zividav_password = host->session_password;
  relay_connect(*viewer);
  ASSERT_FALSE(viewer->relay_error);
  ASSERT_TRUE(viewer->viewer);
  ASSERT_TRUE(viewer->relay_cancel);

  // The prompt shows on the host; the user approves it with a click.
  ASSERT_TRUE(wait_until([&] { return host->relay_host->approval_pending->load(); }, 20));
  host_frame();
  host_frame();
  ImGuiWindow* prompt = ImGui::FindWindowByName("###approval_prompt");
  ASSERT_NE(prompt, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(prompt->ContentRegionRect.Min.x + 8,
                       prompt->DC.CursorMaxPos.y - ImGui::GetFrameHeight() / 2);
  host_frame();
  io.MouseDown[0] = true;
  host_frame();
  io.MouseDown[0] = false;
  host_frame();

  ASSERT_TRUE(wait_until(
      [&] { return viewer->viewer->status->get().kind == ViewerStatus::Kind::Zividaved; }, 30))
      << viewer->viewer->status->get().text;
  EXPECT_FALSE(host->relay_host->approval_pending->load());
  EXPECT_EQ(host->relay_host->status->get(), HostStatus::sharing("EV-PC"));
  ASSERT_TRUE(wait_until([&] { return viewer->viewer->frames_received->load() > 0; }, 20));
  host_frame();  // the bottom bar counts the relay host's records
  EXPECT_GT(host->relay_host->audit_log->next_seq(), 0u);

  // The viewer leaves; the share-screen host goes back to waiting and ends.
  disconnect_viewer(*viewer);
  EXPECT_FALSE(viewer->relay_cancel);
  ASSERT_TRUE(wait_until([&] { return host->relay_host->ended->load(); }, 20));
  EXPECT_EQ(host->relay_host->status->get(), HostStatus::waiting());
  host_frame();
  host->stop_hosting();
  EXPECT_FALSE(host->relay_host);
  (*relay)->stop();
}

}  // namespace
}  // namespace vesk::test
