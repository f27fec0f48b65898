#include "app/src/main/unattended_panel.h"

#include <gtest/gtest.h>

#include "app/src/main/relay_target.h"
#include "app/src/main/service_settings.h"
#include "tests/ui/relay_app_fixture.h"

namespace vesk {
namespace {

using test::RelayAppTest;
using UnattendedPanel = RelayAppTest;

const UnattendedConfig ACTIVE{"device-token-1", "sabit-1", true, true};

TEST_F(UnattendedPanel, SuccessfulSetUpSavesStartsAndClearsTheAccountPassword) {
  app_->setup_email = "  ali@ornek.com ";
  app_->setup_account_password = "hesap";
  app_->setup_fixed_password = "sabit-1";
  app_->unattended_error = "eski hata";
  ASSERT_TRUE(setup_button_enabled(*app_));
  begin_unattended_setup(*app_);
  EXPECT_TRUE(app_->setup_busy);
  EXPECT_FALSE(app_->unattended_error);
  EXPECT_FALSE(setup_button_enabled(*app_));  // no second worker while one runs
  wait_for_worker();
  {
    std::lock_guard lock(registrar_->mutex);
    ASSERT_EQ(registrar_->calls.size(), 1u);
    EXPECT_EQ(registrar_->calls[0],
              (std::vector<std::string>{"ali@ornek.com", "hesap", "OFIS-PC"}));
  }

  draw_frame();
  EXPECT_FALSE(app_->setup_busy);
  EXPECT_EQ(app_->unattended, ACTIVE);
  EXPECT_EQ(saved_, std::vector<UnattendedConfig>{ACTIVE});
  EXPECT_EQ(autostart_writes_, std::vector<bool>{true});
  EXPECT_TRUE(app_->setup_account_password.empty());
  EXPECT_FALSE(app_->unattended_error);
  ASSERT_EQ(host_calls_.size(), 1u);
  EXPECT_EQ(host_calls_[0].relay_addr, public_relay_addr());
  EXPECT_EQ(host_calls_[0].relay_pin, *parse_hex32(BUILTIN_RELAY_PIN));
  EXPECT_EQ(host_calls_[0].token, "device-token-1");
  EXPECT_EQ(host_calls_[0].password, "sabit-1");
  EXPECT_TRUE(host_calls_[0].unattended_mode);
  EXPECT_TRUE(app_->relay_host);
  draw_frame();  // the active section, with the host's status line
}

TEST_F(UnattendedPanel, FailedSetUpShowsItsTextAndChangesNothingElse) {
  registrar_->answer = Error("HTTP 500").context("sunucu hatası (500)");
  app_->setup_email = "a@b.c";
  app_->setup_account_password = "hesap";
  app_->setup_fixed_password = "1234";
  begin_unattended_setup(*app_);
  wait_for_worker();
  draw_frame();
  EXPECT_FALSE(app_->setup_busy);
  EXPECT_EQ(app_->unattended_error, "sunucu hatası (500)");
  EXPECT_EQ(app_->unattended, UnattendedConfig{});
  EXPECT_EQ(app_->setup_account_password, "hesap");
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(autostart_writes_.empty());
  EXPECT_TRUE(host_calls_.empty());
  draw_frame();
}

TEST_F(UnattendedPanel, SetUpButtonNeedsAnEmailAnAccountPasswordAndFourBytes) {
  struct Case {
    const char* email;
    const char* account;
    const char* fixed;
    bool busy;
    bool enabled;
  };
  const Case cases[] = {
      {"a@b.c", "p", "abcd", false, true},      {"a@b.c", "p", "abc", false, false},
      {"a@b.c", "p", "çş", false, true},  // two two-byte letters
      {" \t\u3000", "p", "abcd", false, false}, {"a@b.c", "", "abcd", false, false},
      {"a@b.c", "p", "abcd", true, false},      {"a@b.c", "p", "  ab", false, true},  // not trimmed
  };
  for (const Case& c : cases) {
    app_->setup_email = c.email;
    app_->setup_account_password = c.account;
    app_->setup_fixed_password = c.fixed;
    app_->setup_busy = c.busy;
    EXPECT_EQ(setup_button_enabled(*app_), c.enabled)
        << c.email << " / " << c.account << " / " << c.fixed;
  }
}

TEST_F(UnattendedPanel, UnattendedHostStartsOnlyWhenActiveWithAGoodPin) {
  app_->unattended = UnattendedConfig{"t", "", true, true};
  start_unattended_host(*app_);
  app_->unattended = UnattendedConfig{"", "p", true, true};
  start_unattended_host(*app_);
  app_->unattended = UnattendedConfig{"t", "p", false, true};
  start_unattended_host(*app_);
  EXPECT_TRUE(host_calls_.empty());

  app_->unattended = UnattendedConfig{"t", "p", true, false};  // autostart plays no part
  start_unattended_host(*app_, std::string(63, 'a'));
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_FALSE(app_->relay_host);
  draw_frame();  // active section without a status line

  start_unattended_host(*app_);
  ASSERT_EQ(host_calls_.size(), 1u);
  EXPECT_EQ(host_calls_[0].token, "t");
  EXPECT_EQ(host_calls_[0].password, "p");
  EXPECT_TRUE(host_calls_[0].unattended_mode);

  // A share-screen host in the slot is released, not stopped.
  auto first_stop = app_->relay_host->stop;
  start_unattended_host(*app_);
  EXPECT_FALSE(first_stop->load());
  EXPECT_TRUE(host_ends_[0].cancel_rx.is_fired());  // its cancel sender went with the handle
}

TEST_F(UnattendedPanel, AutostartBoxSavesAndWritesWhileTheHostRuns) {
  app_->unattended = ACTIVE;
  start_unattended_host(*app_);
  auto stop = app_->relay_host->stop;
  change_unattended_autostart(*app_, false);
  EXPECT_FALSE(app_->unattended.autostart);
  EXPECT_EQ(saved_, (std::vector<UnattendedConfig>{{"device-token-1", "sabit-1", true, false}}));
  EXPECT_EQ(autostart_writes_, std::vector<bool>{false});
  EXPECT_FALSE(stop->load());
  EXPECT_TRUE(app_->relay_host);
}

TEST_F(UnattendedPanel, TurningOffStopsEveryHostAndKeepsTheSecrets) {
  app_->unattended = ACTIVE;
  start_unattended_host(*app_);
  auto relay_stop = app_->relay_host->stop;
  app_->direct_host = app_->modes.start_host(app_->port, app_->session_password, app_->repaint);
  auto direct_stop = app_->direct_host->stop;
  draw_frame();

  turn_off_unattended(*app_);
  EXPECT_EQ(app_->unattended, (UnattendedConfig{"device-token-1", "sabit-1", false, true}));
  EXPECT_EQ(saved_, std::vector<UnattendedConfig>{app_->unattended});
  EXPECT_EQ(autostart_writes_, std::vector<bool>{false});
  EXPECT_TRUE(relay_stop->load());
  EXPECT_TRUE(direct_stop->load());
  EXPECT_FALSE(app_->relay_host);
  EXPECT_FALSE(app_->direct_host);
  draw_frame();  // the set-up form again
}

TEST_F(UnattendedPanel, FailedSavesAndAutostartWritesAreDropped) {
  app_->unattended_system.save_config = [](const UnattendedConfig&) -> Status {
    return Error("disk dolu");
  };
  app_->unattended_system.set_autostart = [](bool) -> Status { return Error("izin yok"); };
  app_->setup_fixed_password = "sabit-1";
  app_->setup_result.store(SetupResult::device_token("device-token-1"));
  draw_frame();
  EXPECT_EQ(app_->unattended, ACTIVE);
  EXPECT_FALSE(app_->unattended_error);
  EXPECT_TRUE(app_->relay_host);
}

}  // namespace
}  // namespace vesk
