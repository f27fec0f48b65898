/*
 * Drives the relay part of the App through the functions behind its buttons and checks the calls
 * that reach the fake services. Each test fills in the App's input fields, calls relay_register or
 * relay_connect, then compares the recorded arguments, the error text and the handles the App
 * holds. Cancelling is watched from the receiving ends kept by the fixture. Frames drawn in
 * between run the screens in each state without checking their contents, except for the approval
 * prompt, which is found in ImGui's window list and clicked.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/src/main/approval_prompt.h"
#include "app/src/main/relay_section.h"
#include "app/src/main/relay_target.h"
#include "app/src/main/service_settings.h"
#include "app/src/main/viewer_screen.h"
#include "base/runtime.h"
#include "tests/ui/relay_app_fixture.h"

namespace vesk {
namespace {

using test::RelayAppTest;

// Differs from HOST_CODE, so a mix-up of the relay's code and the host's code shows up in the
// comparisons.
constexpr const char* RELAY_CODE =
    "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

Fingerprint builtin_pin() { return *parse_hex32(BUILTIN_RELAY_PIN); }

// The answer that reached the host: true, false, or none (refusal by drop).
std::optional<bool> received_answer(OneshotReceiver<bool>& rx) {
  // Blocks until the channel settles, so call it only once the sender has been used or dropped.
  auto runtime = Runtime::create(1);
  return (*runtime)->block_on(rx.receive());
}

using RelayScreens = RelayAppTest;

TEST_F(RelayScreens, BothRelayButtonsRefuseAMissingAccessKey) {
  app_->access_key = "  \t ";
  relay_register(*app_);
  EXPECT_EQ(app_->relay_error, "Erişim anahtarını gir.");
  app_->relay_error.reset();
  // With a valid host code in place, the missing key is the only thing left to refuse.
  app_->zividav_code = HOST_CODE;
  relay_connect(*app_);
  EXPECT_EQ(app_->relay_error, "Erişim anahtarını gir.");
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_TRUE(viewer_calls_.empty());
  EXPECT_FALSE(app_->relay_host);
  EXPECT_FALSE(app_->viewer);
  draw_frame();  // the error shows under the columns
}

TEST_F(RelayScreens, RegisterStartsAShareScreenHostAtTheChosenRelay) {
  // A leftover error is planted here to show that a successful start clears it.
  app_->relay_error = "Erişim anahtarını gir.";
  app_->access_key = " KEY-1 ";
  relay_register(*app_);
  ASSERT_EQ(host_calls_.size(), 1u);
  EXPECT_EQ(host_calls_[0].relay_addr, public_relay_addr());
  EXPECT_EQ(host_calls_[0].relay_pin, builtin_pin());
  EXPECT_EQ(host_calls_[0].token, "KEY-1");
  // The leading zeros must survive, so the password has to travel as text and not as a number.
  EXPECT_EQ(host_calls_[0].password, "004217");
  EXPECT_FALSE(host_calls_[0].unattended_mode);
  EXPECT_FALSE(app_->relay_error);
  ASSERT_TRUE(app_->relay_host);

  // Its status in every state, and the ended host's notice, draw.
  for (const HostStatus& status : {HostStatus::waiting(), HostStatus::sharing("röle üzerinden"),
                                   HostStatus::error("iptal (bekleme)")}) {
    // The status object is shared with the handle, so setting it here acts as the host reporting a
    // new state.
    app_->relay_host->status->set(status);
    draw_frame();
  }
  app_->relay_host->ended->store(true);
  draw_frame();

  // An own relay: the address as typed, its code, no token.
  app_->stop_hosting();
  app_->use_builtin_relay = false;
  app_->relay_address = "192.168.2.22:7879";
  app_->relay_code = RELAY_CODE;
  relay_register(*app_);
  ASSERT_EQ(host_calls_.size(), 2u);
  EXPECT_EQ(host_calls_[1].relay_addr, "192.168.2.22:7879");
  EXPECT_EQ(host_calls_[1].relay_pin, *parse_hex32(RELAY_CODE));
  // The access key field still holds " KEY-1 ", yet an own relay must not be sent it.
  EXPECT_EQ(host_calls_[1].token, "");
}

TEST_F(RelayScreens, ConnectJudgesTheRelayBeforeTheHostCode) {
  struct Case {
    bool builtin;
    std::string relay_code;
    std::string host_code;
    std::string error;
  };
  // The first row has both codes wrong and must name the relay's. The second passes the relay and
  // fails on a host code of 63 digits. The third uses the built-in relay, so the bad relay code is
  // ignored and the empty host code is reported.
  const Case cases[] = {
      {false, "bad", "also bad", "Röle kodu 64 haneli olmalı."},
      {false, RELAY_CODE, std::string(HOST_CODE).substr(1), "Karşı tarafın kodu 64 haneli olmalı."},
      {true, "bad", "", "Karşı tarafın kodu 64 haneli olmalı."},
  };
  for (const Case& c : cases) {
    app_->use_builtin_relay = c.builtin;
    app_->access_key = "k";
    app_->relay_code = c.relay_code;
    app_->zividav_code = c.host_code;
    relay_connect(*app_);
    EXPECT_EQ(app_->relay_error, c.error);
    EXPECT_FALSE(app_->viewer);
    EXPECT_FALSE(app_->relay_cancel);
  }
  EXPECT_TRUE(viewer_calls_.empty());
}

TEST_F(RelayScreens, ConnectStartsARelayViewerWithAFreshCancel) {
  app_->relay_error = "Karşı tarafın kodu 64 haneli olmalı.";
  app_->access_key = "k";
  // Blanks and the line break around a pasted code must be trimmed before parsing.
  app_->zividav_code = std::string("  ") + HOST_CODE + "\n";
  app_->zividav_password = "123456";
  relay_connect(*app_);
  ASSERT_EQ(viewer_calls_.size(), 1u);
  EXPECT_EQ(viewer_calls_[0].relay_addr, public_relay_addr());
  EXPECT_EQ(viewer_calls_[0].relay_pin, builtin_pin());
  EXPECT_EQ(viewer_calls_[0].host_code, *parse_hex32(HOST_CODE));
  EXPECT_EQ(viewer_calls_[0].token, "k");
  EXPECT_EQ(viewer_calls_[0].password, "123456");
  EXPECT_EQ(viewer_calls_[0].device_name, "OFIS-PC");
  EXPECT_FALSE(app_->relay_error);
  EXPECT_TRUE(app_->viewer);
  EXPECT_TRUE(app_->relay_cancel);
  EXPECT_FALSE(viewer_cancels_[0].is_fired());

  // A second click replaces the cancel and so cancels the first attempt.
  relay_connect(*app_);
  // Entry 0 belongs to the first attempt and entry 1 to the second, so this shows that the new
  // attempt is not cancelled along with the old one.
  EXPECT_TRUE(viewer_cancels_[0].is_fired());
  EXPECT_FALSE(viewer_cancels_[1].is_fired());

  // The disconnect button fires the current one and returns home.
  draw_frame();
  disconnect_viewer(*app_);
  EXPECT_TRUE(viewer_cancels_[1].is_fired());
  EXPECT_FALSE(app_->relay_cancel);
  EXPECT_FALSE(app_->viewer);
  draw_frame();
}

TEST_F(RelayScreens, StopHostingStopsBothHostsAndFiresTheCancelOnce) {
  app_->direct_host = app_->modes.start_host(app_->port, app_->session_password, app_->repaint);
  // Stopping drops both handles, so the shared flags and the cancel slot are copied out first and
  // can still be read afterwards.
  auto direct_stop = app_->direct_host->stop;
  app_->access_key = "k";
  relay_register(*app_);
  auto relay_stop = app_->relay_host->stop;
  auto cancel_slot = app_->relay_host->cancel_tx;
  draw_frame();

  app_->stop_hosting();
  EXPECT_TRUE(direct_stop->load());
  EXPECT_TRUE(relay_stop->load());
  EXPECT_TRUE(host_ends_[0].cancel_rx.is_fired());
  EXPECT_FALSE(
      cancel_slot->with([](auto& slot) { return slot.has_value(); }));  // taken out: fired once
  EXPECT_FALSE(app_->direct_host);
  EXPECT_FALSE(app_->relay_host);
  draw_frame();
}

// Presses the primary button at `at` over three frames: move, press, release.
void click(ImVec2 at, const std::function<void()>& frame) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = at;
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
}

TEST_F(RelayScreens, ApprovalPromptIsCentredAndTheFirstAnswerWins) {
  app_->access_key = "k";
  relay_register(*app_);
  draw_frame();
  // ImGui creates a window when it is first submitted, so null means that the prompt has never
  // been drawn. The id comes from the part starting at ###, whatever title stands before it.
  EXPECT_EQ(ImGui::FindWindowByName("###approval_prompt"), nullptr);

  app_->relay_host->approval_pending->store(true);
  draw_frame();
  draw_frame();  // auto-sized on the frame after it appears
  ImGuiWindow* prompt = ImGui::FindWindowByName("###approval_prompt");
  ASSERT_NE(prompt, nullptr);
  EXPECT_FALSE(prompt->Hidden);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // One pixel of slack allows for positions being rounded to whole pixels.
  EXPECT_NEAR(prompt->Pos.x + prompt->Size.x / 2, display.x / 2, 1.0);
  EXPECT_NEAR(prompt->Pos.y + prompt->Size.y / 2, display.y / 2, 1.0);

  // "✅  Onayla" starts the buttons' row, the last line of the prompt.
  const ImVec2 approve(prompt->ContentRegionRect.Min.x + 8,
                       prompt->DC.CursorMaxPos.y - ImGui::GetFrameHeight() / 2);
  const auto frame = [&] { draw_frame(); };
  click(approve, frame);
  // An empty slot shows that the click took the sender out to answer, which leaves the second
  // click nothing to send with.
  EXPECT_FALSE(app_->relay_host->approval_tx->with([](auto& slot) { return slot.has_value(); }));
  click(approve,
        frame);  // the prompt stays until the host clears the flag; a second click does nothing
  EXPECT_EQ(received_answer(host_ends_[0].approval_rx), std::optional<bool>(true));

  app_->relay_host->approval_pending->store(false);
  draw_frame();
  draw_frame();
  prompt = ImGui::FindWindowByName("###approval_prompt");
  // ImGui keeps a window's record after it stops being drawn, so an inactive window counts as gone
  // just like a missing one.
  EXPECT_TRUE(prompt == nullptr || !prompt->Active);
}

}  // namespace
}  // namespace vesk
