/*
 * Drives the unattended-access panel through its functions and drawn frames, with the registrar,
 * the host starters and, in the first fixture, the settings store replaced by recording doubles. A
 * set-up runs in two steps: a worker leaves its result in setup_result, and the next frame takes
 * it up, saves the settings, writes the autostart entry and starts the host. Tests must therefore
 * wait for the worker and draw a frame before they look at the outcome. The second fixture puts a
 * real settings file behind the panel and makes saving or the autostart entry fail, to compare
 * what the window claims with what a restart would load.
 */
#include "app/src/main/unattended_panel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/src/main/relay_target.h"
#include "app/src/main/service_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/relay_app_fixture.h"

namespace vesk {
namespace {

using test::RelayAppTest;
using test::TempDir;
using UnattendedPanel = RelayAppTest;

// What a successful set-up with the fixed password "sabit-1" must end in; the token is the one the
// registrar double answers with.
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
    // The worker thread fills the list of calls, so it is read under the registrar's mutex. The
    // email in it has lost the blanks typed around it.
    std::lock_guard lock(registrar_->mutex);
    ASSERT_EQ(registrar_->calls.size(), 1u);
    EXPECT_EQ(registrar_->calls[0],
              (std::vector<std::string>{"ali@ornek.com", "hesap", "OFIS-PC"}));
  }

  // The worker's answer changes nothing until a frame is drawn; saving, the autostart entry and
  // the host start all happen in this call.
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
  // The panel shows the outer context, "sunucu hatası (500)", and not the inner cause "HTTP 500".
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
  // Unlike after a success, the account password stays in its box, so another attempt does not
  // need it typed again.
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
  // The fixed password is measured in bytes, as typed: "çş" is 2 + 2 = 4 and "  ab" is 2 blanks +
  // 2 letters = 4, so both pass, while "abc" is one short. The email is trimmed first, so one made
  // of blanks counts as empty.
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
  // Each of these three settings lacks one thing that active() needs: the password, the token,
  // then the enabled flag.
  app_->unattended = UnattendedConfig{"t", "", true, true};
  start_unattended_host(*app_);
  app_->unattended = UnattendedConfig{"", "p", true, true};
  start_unattended_host(*app_);
  app_->unattended = UnattendedConfig{"t", "p", false, true};
  start_unattended_host(*app_);
  EXPECT_TRUE(host_calls_.empty());

  app_->unattended = UnattendedConfig{"t", "p", true, false};  // autostart plays no part
  // A pin is 32 bytes, or 64 hex digits. With 63 it cannot be parsed, and no host starts although
  // the settings are active.
  start_unattended_host(*app_, std::string(63, 'a'));
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_FALSE(app_->relay_host);
  draw_frame();  // active section without a status line

  start_unattended_host(*app_);
  ASSERT_EQ(host_calls_.size(), 1u);
  EXPECT_EQ(host_calls_[0].token, "t");
  EXPECT_EQ(host_calls_[0].password, "p");
  EXPECT_TRUE(host_calls_[0].unattended_mode);

  // A host already in the slot is stopped, so its session ends properly.
  auto first_stop = app_->relay_host->stop;
  // The stop flag was copied above because this call puts a new handle into the slot. The old host
  // must see both its flag set and its cancel signal fired.
  start_unattended_host(*app_);
  EXPECT_TRUE(first_stop->load());
  EXPECT_TRUE(host_ends_[0].cancel_rx.is_fired());
}

TEST_F(UnattendedPanel, AutostartBoxSavesAndWritesWhileTheHostRuns) {
  app_->unattended = ACTIVE;
  start_unattended_host(*app_);
  auto stop = app_->relay_host->stop;
  change_unattended_autostart(*app_, false);
  EXPECT_FALSE(app_->unattended.autostart);
  EXPECT_EQ(saved_, (std::vector<UnattendedConfig>{{"device-token-1", "sabit-1", true, false}}));
  EXPECT_EQ(autostart_writes_, std::vector<bool>{false});
  // Autostart only concerns the next login, so the running host keeps its slot and is not told to
  // stop.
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
  // Only enabled changes. The autostart setting stays true in the saved file even though the entry
  // itself is written as off, and the secrets remain for a later use.
  EXPECT_EQ(app_->unattended, (UnattendedConfig{"device-token-1", "sabit-1", false, true}));
  EXPECT_EQ(saved_, std::vector<UnattendedConfig>{app_->unattended});
  EXPECT_EQ(autostart_writes_, std::vector<bool>{false});
  EXPECT_TRUE(relay_stop->load());
  EXPECT_TRUE(direct_stop->load());
  EXPECT_FALSE(app_->relay_host);
  EXPECT_FALSE(app_->direct_host);
  draw_frame();  // the set-up form again
}

// The settings on disk, behind a store that can be made to fail like a full
// disk; "after a restart" is what the file then loads as.
class UnattendedPanelOnDisk : public RelayAppTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it provides app_, whose two hooks are then replaced
    // here.
    RelayAppTest::SetUp();
    app_->unattended_system.save_config = [this](const UnattendedConfig& config) -> Status {
      // Counted before the disk check, so failed attempts show up too. The autostart hook differs:
      // it records a write only when it succeeds.
      ++save_calls_;
      if (disk_full_) {
        return Error("No space left on device")
            .context(fmt::format("ayar dosyası yazılamadı: {}", shown_path(file_)));
      }
      return save_unattended_config(config, file_, *protector_);
    };
    app_->unattended_system.set_autostart = [this](bool enabled) -> Status {
      if (autostart_fails_) return Error("Read-only file system").context("otomatik başlatma girdisi yazılamadı: /oturum/VeskZividav.desktop");
      autostart_writes_.push_back(enabled);
      return ok_status();
    };
  }
  // Reads the file anew instead of looking at app_, so it shows what a new start would find; with
  // nothing saved yet, that is the default.
  UnattendedConfig after_restart() const { return load_unattended_config(file_, *protector_); }
  void set_up_with(std::string token) {
    app_->setup_fixed_password = "sabit-1";
    // Stands in for the worker by storing a finished token directly, so no thread has to be waited
    // for. The first frame acts on it.
    app_->setup_result.store(SetupResult::device_token(std::move(token)));
    draw_frame();
    draw_frame();  // the section as it now stands
  }
  bool error_names_the_file() const {
    return app_->unattended_error &&
           app_->unattended_error->find(shown_path(file_)) != std::string::npos;
  }

  // The order of these members matters: the file path and the protector are both initialised from
  // dir_, which must exist before them and outlive them.
  TempDir dir_;
  std::filesystem::path file_ = dir_ / UNATTENDED_CONFIG_FILE;
  std::unique_ptr<DataProtector> protector_ = user_data_protector(dir_ / "key");
  bool disk_full_ = false;
  bool autostart_fails_ = false;
  int save_calls_ = 0;
};

TEST_F(UnattendedPanelOnDisk, SetUpThatCannotBeSavedTurnsNothingOn) {
  disk_full_ = true;
  set_up_with("device-token-1");
  ASSERT_TRUE(error_names_the_file()) << app_->unattended_error.value_or("");
  EXPECT_TRUE(app_->unattended_error->starts_with("Kurulum kaydedilemedi"));
  EXPECT_FALSE(app_->unattended.active());
  // Set-up saves before it does anything else, so a failed save leaves neither an autostart entry
  // nor a running host behind.
  EXPECT_TRUE(autostart_writes_.empty());
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_EQ(after_restart().active(), app_->unattended.active());
}

TEST_F(UnattendedPanelOnDisk, TurnOffThatCannotBeSavedStopsTheHostAndStaysOn) {
  set_up_with("device-token-1");
  ASSERT_TRUE(app_->unattended.active());
  ASSERT_TRUE(after_restart().active());
  auto relay_stop = app_->relay_host->stop;

  disk_full_ = true;
  turn_off_unattended(*app_);
  draw_frame();
  EXPECT_TRUE(relay_stop->load());  // at once, whatever the disk says
  EXPECT_FALSE(app_->relay_host);
  ASSERT_TRUE(error_names_the_file()) << app_->unattended_error.value_or("");
  EXPECT_TRUE(app_->unattended_error->starts_with("Kapatma kaydedilemedi"));
  // The section does not claim "off": the file still says on.
  EXPECT_TRUE(app_->unattended.active());
  EXPECT_EQ(after_restart().active(), app_->unattended.active());
  // The true comes from the set-up, the false from turning off: the autostart entry is removed
  // even when the settings cannot be saved.
  EXPECT_EQ(autostart_writes_, (std::vector<bool>{true, false}));

  // Once the disk takes it, off is off, there and here.
  disk_full_ = false;
  // The host is already gone, so this second call only has the settings and the entry left to deal
  // with. It also clears the earlier error.
  turn_off_unattended(*app_);
  draw_frame();
  EXPECT_FALSE(app_->unattended_error);
  EXPECT_FALSE(app_->unattended.active());
  EXPECT_EQ(after_restart(), app_->unattended);
}

TEST_F(UnattendedPanelOnDisk, AutostartEntryThatCannotBeWrittenShowsAndIsNotClaimed) {
  autostart_fails_ = true;
  set_up_with("device-token-1");
  ASSERT_TRUE(app_->unattended_error);
  EXPECT_NE(app_->unattended_error->find("VeskZividav.desktop"), std::string::npos);
  EXPECT_TRUE(app_->unattended.active());  // access itself is on and saved
  // The settings are saved with autostart off although the set-up asked for it, so the box does
  // not promise an entry that is not there.
  EXPECT_FALSE(app_->unattended.autostart);
  EXPECT_EQ(after_restart(), app_->unattended);
  EXPECT_EQ(host_calls_.size(), 1u);

  // The check box: neither the entry nor the settings change.
  change_unattended_autostart(*app_, true);
  ASSERT_TRUE(app_->unattended_error);
  EXPECT_TRUE(app_->unattended_error->starts_with("Otomatik başlatma açılamadı"));
  EXPECT_FALSE(app_->unattended.autostart);
  EXPECT_EQ(after_restart(), app_->unattended);

  // A box change whose settings cannot be saved puts the entry back.
  autostart_fails_ = false;
  disk_full_ = true;
  change_unattended_autostart(*app_, true);
  ASSERT_TRUE(error_names_the_file());
  EXPECT_FALSE(app_->unattended.autostart);
  // Here the entry is written before the settings: true for the change, then false to undo it once
  // the save has failed. The earlier attempts left no trace in this list because the hook failed
  // before recording them.
  EXPECT_EQ(autostart_writes_, (std::vector<bool>{true, false}));
  EXPECT_EQ(after_restart(), app_->unattended);
  draw_frame();
}

TEST_F(UnattendedPanelOnDisk, EmptyOrMalformedTokenIsASetUpError) {
  // Empty, with a blank inside, and with a line break inside: the same error must appear for each
  // token, and the set-up must not stay busy.
  for (const std::string token : {"", "iki kelime", "satır\nsonu"}) {
    SCOPED_TRACE(token);
    set_up_with(token);
    EXPECT_EQ(app_->unattended_error, "cihaz anahtarı geçersiz");
    EXPECT_FALSE(app_->unattended.active());
    EXPECT_FALSE(app_->setup_busy);
  }
  // Since failed saves are counted as well, zero means the token was refused before any save was
  // tried.
  EXPECT_EQ(save_calls_, 0);
  EXPECT_TRUE(autostart_writes_.empty());
  EXPECT_TRUE(host_calls_.empty());
  EXPECT_FALSE(after_restart().active());
}

}  // namespace
}  // namespace vesk
