// Every state of every home screen part, drawn at the window's start size and
// at its minimum size: no widget is drawn over another, and no section over
// another (a row of two columns ends below the taller one).
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>
#include <string>
#include <vector>

#include "app/src/main/home_screen.h"
#include "app/src/main/layout_log.h"
#include "app/src/main/unattended_panel.h"
#include "tests/ui/relay_app_fixture.h"

namespace vesk {
namespace {

using test::RelayAppTest;

constexpr const char* LONG_TEXT =
    "el sıkışma zaman aşımı: karşı taraf yanıt vermedi, bağlantı kapatıldı (ayrıntılı hata metni)";

bool intersect(const ui::LaidOutItem& a, const ui::LaidOutItem& b) {
  constexpr float slack = 0.5F;  // shared edges are fine
  return a.min.x + slack < b.max.x && b.min.x + slack < a.max.x && a.min.y + slack < b.max.y &&
         b.min.y + slack < a.max.y;
}

bool empty(const ui::LaidOutItem& item) {
  return item.max.x - item.min.x < 1 || item.max.y - item.min.y < 1;
}

std::string describe(const ui::LaidOutItem& item) {
  return item.section + "/" + item.id + " '" + item.text + "' (" + std::to_string(item.min.x) +
         "," + std::to_string(item.min.y) + ")-(" + std::to_string(item.max.x) + "," +
         std::to_string(item.max.y) + ")";
}

class Layout : public RelayAppTest {
 protected:
  void SetUp() override {
    RelayAppTest::SetUp();
    ui::install_layout_log(&log_);
  }
  void TearDown() override { ui::install_layout_log(nullptr); }

  // Draws until the layout no longer changes (groups size themselves from
  // the frame before) and returns the last frame's items.
  const std::vector<ui::LaidOutItem>& settled_frame() {
    for (int i = 0; i < 4; ++i) {
      log_.items.clear();
      draw_frame();
    }
    return log_.items;
  }

  const ui::LaidOutItem* find(const std::string& id) {
    for (const auto& item : log_.items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  // A click in the middle of the item, as the toolkit sees a tap.
  void click(const std::string& id) {
    settled_frame();
    const ui::LaidOutItem* item = find(id);
    ASSERT_NE(item, nullptr) << id;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
    draw_frame();
    io.MouseDown[0] = true;
    draw_frame();
    io.MouseDown[0] = false;
    draw_frame();
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }

  // No two items of the home screen overlap, except a group's frame with
  // what it holds.
  void expect_no_overlap(const std::string& state) {
    const auto& items = settled_frame();
    ASSERT_FALSE(items.empty());
    int compared = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        const auto& a = items[i];
        const auto& b = items[j];
        if (a.window != b.window || empty(a) || empty(b)) continue;
        const bool frame = a.id == "frame" || b.id == "frame";
        if (frame && a.section == b.section) continue;
        ++compared;
        EXPECT_FALSE(intersect(a, b))
            << state << ": " << describe(a) << " overlaps " << describe(b);
      }
    }
    EXPECT_GT(compared, 0) << state;
  }

  void for_each_size(const std::string& state, const std::function<void()>& set_up) {
    for (const ImVec2 size : {ImVec2(1120, 940), ImVec2(820, 600)}) {
      ImGui::GetIO().DisplaySize = size;
      set_up();
      expect_no_overlap(state + " at " + std::to_string(static_cast<int>(size.x)));
    }
  }

  ui::LayoutLog log_;
};

TEST_F(Layout, StartFormsAndErrors) {
  for_each_size("start forms", [] {});
  for_each_size("errors", [&] {
    app_->direct_error = "Güvenlik kodu (pin) 64 haneli hex olmalı.";
    app_->relay_error = "Karşı tarafın kodu 64 haneli olmalı.";
  });
  for_each_size("own relay", [&] { app_->use_builtin_relay = false; });
}

TEST_F(Layout, RunningDirectHostInEveryStatus) {
  click("start_sharing");
  ASSERT_TRUE(app_->direct_host);
  for (const HostStatus& status :
       {HostStatus::waiting(), HostStatus::sharing("192.168.100.200:65535"),
        HostStatus::error(LONG_TEXT)}) {
    for_each_size("direct host " + status.text, [&] { app_->direct_host->status->set(status); });
  }
  // The stop button sits where it is drawn, and works there.
  click("stop_sharing");
  EXPECT_FALSE(app_->direct_host);
}

// Whatever name the viewer gives, the status stays one line or a few wrapped
// ones, and Stop is drawn inside the window.
TEST_F(Layout, ViewerNameCannotPushStopOutOfTheWindow) {
  click("start_sharing");
  ASSERT_TRUE(app_->direct_host);
  const ImVec2 window(1120, 940);
  ImGui::GetIO().DisplaySize = window;
  for (const std::string& name : {std::string(60, '\n'), std::string(61'440, 'x'),
                                  std::string(60, '\n') + "\u202e" + std::string(60, '\n'),
                                  std::string("EV-PC\n\n\n\x1b[2J")}) {
    app_->direct_host->status->set(HostStatus::sharing(name));
    settled_frame();
    const ui::LaidOutItem* stop = find("stop_sharing");
    ASSERT_NE(stop, nullptr);
    EXPECT_GE(stop->min.y, 0);
    EXPECT_LE(stop->max.y, window.y) << describe(*stop);
    EXPECT_LE(stop->max.x, window.x) << describe(*stop);
    for (const auto& item : log_.items) {
      if (item.text.starts_with("🔴 Bağlı: ")) {
        EXPECT_EQ(item.text.find('\n'), std::string::npos) << item.text;
        // A few wrapped lines at most: 128 bytes of controls, escaped.
        EXPECT_LT(item.max.y - item.min.y, 200) << describe(item);
      }
    }
  }
  expect_no_overlap("long viewer name");
}

TEST_F(Layout, RunningRelayHostInEveryStatusAndEnded) {
  app_->access_key = "KEY-1";
  click("relay_register");
  ASSERT_TRUE(app_->relay_host);
  for (const bool ended : {false, true}) {
    for (const HostStatus& status : {HostStatus::waiting(), HostStatus::sharing("röle üzerinden"),
                                     HostStatus::error(LONG_TEXT)}) {
      for_each_size("relay host " + status.text + (ended ? " ended" : ""), [&] {
        app_->relay_host->status->set(status);
        app_->relay_host->ended->store(ended);
      });
    }
  }
  // Both hosts at once, with the approval prompt over them.
  click("start_sharing");
  ASSERT_TRUE(app_->direct_host);
  app_->relay_host->approval_pending->store(true);
  for_each_size("both hosts", [] {});
  app_->relay_host->approval_pending->store(false);
  ImGui::GetIO().DisplaySize = ImVec2(1120, 940);
  click("relay_stop");
  EXPECT_FALSE(app_->relay_host);
}

// Password tries held back: both share screens say so, in their place, and
// the renew button hands the new password to both running hosts (never to
// an unattended one) and starts the budget afresh.
TEST_F(Layout, TriesHeldBackShowOnTheShareScreensAndRenewStartsAfresh) {
  LoginThrottlePolicy policy;
  policy.budget = {.burst = 1, .pace = std::chrono::hours(1)};
  app_->login_throttle = std::make_shared<LoginThrottle>(policy);
  app_->access_key = "KEY-1";
  click("relay_register");
  click("start_sharing");
  ASSERT_TRUE(app_->direct_host && app_->relay_host);
  {
    auto turn = app_->login_throttle->take_turn("192.0.2.1", std::chrono::steady_clock::now() + std::chrono::hours(1));
    ASSERT_TRUE(turn);
    turn->failed();
  }
  ASSERT_TRUE(app_->login_throttle->holding_back());
  // Guesses at the session password, and at the unattended host's own.
  for (int i = 0; i < 12; ++i) {
    app_->login_throttle->failed("192.0.2.1");
    app_->login_throttle->failed(UNATTENDED_PEER_LABEL);
  }

  const auto notices = [&] {
    std::vector<std::string> shown_in;
    for (const auto& item : settled_frame()) {
      if (item.text == TRIES_HELD_BACK_TEXT) shown_in.push_back(item.window);
    }
    return shown_in.size();
  };
  EXPECT_EQ(notices(), 2u);
  for_each_size("tries held back", [] {});

  const std::string old_password = app_->session_password;
  click("renew_password");
  EXPECT_NE(app_->session_password, old_password);
  EXPECT_TRUE(app_->direct_host->password_hash.matches(app_->session_password));
  EXPECT_TRUE(app_->relay_host->password_hash.matches(app_->session_password));
  EXPECT_FALSE(app_->login_throttle->holding_back());
  EXPECT_EQ(notices(), 0u);
  // The new password has had no guesses; the unattended one has.
  EXPECT_EQ(app_->login_throttle->wait_before_check("192.0.2.1"), std::chrono::steady_clock::duration{});
  EXPECT_GT(app_->login_throttle->wait_before_check(UNATTENDED_PEER_LABEL), std::chrono::steady_clock::duration{});

  // The unattended host keeps its own password.
  app_->relay_host->unattended_mode = true;
  const std::string relay_hash = app_->relay_host->password_hash.current();
  click("renew_password");
  EXPECT_TRUE(app_->direct_host->password_hash.matches(app_->session_password));
  EXPECT_EQ(app_->relay_host->password_hash.current(), relay_hash);
}

TEST_F(Layout, UnattendedPanelOpenInEveryState) {
  click("unattended_section");
  ASSERT_NE(find("unattended_setup"), nullptr) << "the unattended section did not open";
  for_each_size("setup form", [] {});
  for_each_size("setup failed", [&] {
    app_->setup_busy = true;
    app_->unattended_error = "e-posta veya şifre hatalı. Önce üye ol.";
  });
  app_->setup_busy = false;
  app_->unattended = UnattendedConfig{"device-token-1", "sabit-sifre", true, true};
  app_->device_code = HOST_CODE;
  start_unattended_host(*app_);
  ASSERT_TRUE(app_->relay_host);
  for (const HostStatus& status :
       {HostStatus::waiting(), HostStatus::sharing("gözetimsiz"), HostStatus::error(LONG_TEXT)}) {
    for_each_size("unattended " + status.text, [&] { app_->relay_host->status->set(status); });
  }
  click("start_sharing");
  ASSERT_TRUE(app_->direct_host);
  for_each_size("unattended and direct host", [] {});
}

}  // namespace
}  // namespace vesk
