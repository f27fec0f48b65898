/*
 * Draws the unattended-access section and carries out its actions. Each frame the panel picks the
 * set-up form or the running view from the settings held in the app. A set-up click hands the
 * login to a worker thread, and take_setup_result later collects the answer, saves the settings,
 * writes the autostart entry and starts the host. Settings are saved to disk before the copy in
 * memory changes, so the section keeps showing what the file says.
 */
#include "app/src/main/unattended_panel.h"

#include <fmt/format.h>
#include <imgui.h>

#include <string>
#include <string_view>

#include "app/src/main/app.h"
#include "app/src/main/home_screen.h"
#include "app/src/main/relay_target.h"
#include "app/src/main/service_settings.h"
#include "app/src/main/status_text.h"
#include "app/src/main/text_input.h"
#include "app/src/main/widgets.h"
#include "app/src/unattended/web_reply.h"

namespace vesk {
namespace {

// Compared with the string's size, so it counts bytes, not letters: "abc" is 3 bytes and too
// short, while "şş" is 4 bytes in UTF-8 and passes.
constexpr std::size_t MIN_FIXED_PASSWORD_BYTES = 4;

// The owner's text for a write that failed; the error names the file.
std::string write_failure(std::string_view what, const Error& error) {
  return fmt::format("{} — {}", what, error.message());
}

void active_panel(App& app) {
  ui::label("🟢 Gözetimsiz erişim AÇIK — bu bilgisayar sürekli erişilebilir", READY_GREEN);
  // The slot can be empty while access is on, for example when the relay pin did not parse; then
  // no status line is drawn.
  if (app.relay_host) {
    const StatusLine line =
        unattended_host_status_line(app.relay_host->status->get(), app.relay_host->ended->load());
    ui::label(line.text, line.colour);
  }
  ui::gap(4);
  // Codes of 11 bytes or fewer, an empty one included, get no row; 12 is the shortest that shows.
  if (app.device_code.size() > 11) {
    ImGui::AlignTextToFramePadding();
    ui::label("Bu cihazın kodu:");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ui::label(shortened_code(app.device_code, 6), TEXT_COLOUR, app.fonts.mono);
    // Refers to the last item, so it must directly follow the shortened label; the tooltip and the
    // copy button both give the full code.
    ui::hover_text(app.device_code);
    ImGui::SameLine();
    if (ui::button("📋", "copy_unattended_code")) copy_text(app.device_code);
  }
  ui::label("Sabit erişim şifresi:");
  ImGui::SameLine();
  ui::label(masked_text(app.unattended.password), TEXT_COLOUR, app.fonts.mono);
  ui::weak_label("Evden bağlanırken: yukarıdaki kod + bu şifre. Onay istemez.", app.fonts.small);
  ui::gap(4);
  // The box edits a copy. If the change fails, the setting is untouched and the box shows the old
  // state again in the next frame.
  bool autostart = app.unattended.autostart;
  if (ui::checkbox("Windows açılışında otomatik başlat", "autostart", autostart)) {
    change_unattended_autostart(app, autostart);
  }
  if (ui::button("Gözetimsiz erişimi kapat", "unattended_off")) turn_off_unattended(app);
  if (app.unattended_error) {
    ui::gap(4);
    ui::label(*app.unattended_error, ERROR_RED);
  }
}

void setup_form(App& app) {
  ui::weak_wrapped_label(
      "Bu bilgisayara başında kimse yokken (örn. evden ofise) erişmek için bir kez kur. Hesabınla "
      "giriş yap:");
  ImGui::AlignTextToFramePadding();
  ui::label("E-posta:");
  ImGui::SameLine();
  ui::text_field("setup_email", app.setup_email, "", 220);
  ImGui::AlignTextToFramePadding();
  ui::label("Hesap şifresi:");
  ImGui::SameLine();
  ui::text_field("setup_account_password", app.setup_account_password, "", 220, true);
  ImGui::AlignTextToFramePadding();
  ui::label("Sabit erişim şifresi (evden gireceğin):");
  ImGui::SameLine();
  ui::text_field("setup_fixed_password", app.setup_fixed_password, "", 180, true);
  ui::gap(6);
  // Taken once, after the fields, so this frame's typing counts. The click below sets setup_busy,
  // and asking again could leave BeginDisabled without its EndDisabled.
  const bool enabled = setup_button_enabled(app);
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked =
      ui::button(app.setup_busy ? "Kuruluyor…" : "🔓  Gözetimsiz erişimi kur", "unattended_setup");
  if (!enabled) ImGui::EndDisabled();
  if (clicked && enabled) begin_unattended_setup(app);
  ui::weak_label("Hesabın yoksa ücretsiz üye ol.", app.fonts.small);
  if (app.unattended_error) {
    ui::gap(4);
    ui::label(*app.unattended_error, ERROR_RED);
  }
}

}  // namespace

// The branch is chosen once per frame, so a button that turns access off still finishes drawing
// its own view; the form appears with the next frame.
void unattended_panel(App& app) {
  ui::gap(4);
  if (app.unattended.active()) {
    active_panel(app);
  } else {
    setup_form(app);
  }
}

void start_unattended_host(App& app) { start_unattended_host(app, BUILTIN_RELAY_PIN); }

void start_unattended_host(App& app, std::string_view relay_pin) {
  if (!app.unattended.active()) return;
  // Parsed before the old host is touched: a bad pin returns here and leaves a running host as it
  // was.
  const auto pin = parse_hex32(relay_pin);
  if (!pin) return;
  // A share-screen host still in the slot is stopped, not dropped: its
  // session ends with its record and its viewer told, instead of running on
  // where the window can no longer show or end it.
  if (app.relay_host) {
    app.relay_host->stop_hosting();
    app.relay_host.reset();
  }
  app.relay_host =
      app.relay_modes.start_host(public_relay_addr(), *pin, app.unattended.device_token,
                                 app.unattended.password, true, app.repaint);
}

bool setup_button_enabled(const App& app) {
  return !trim_unicode_space(app.setup_email).empty() && !app.setup_account_password.empty() &&
         app.setup_fixed_password.size() >= MIN_FIXED_PASSWORD_BYTES && !app.setup_busy;
}

void begin_unattended_setup(App& app) {
  // Stays set until take_setup_result finds an answer, which keeps the button disabled and
  // prevents a second worker meanwhile.
  app.setup_busy = true;
  app.unattended_error.reset();
  // The fixed password stays here; it is taken when the token arrives.
  start_login_thread(std::string(trim_unicode_space(app.setup_email)), app.setup_account_password,
                     app.device_name, app.setup_result, app.repaint,
                     app.unattended_system.register_device);
}

void take_setup_result(App& app) {
  // An empty slot means the worker has not answered yet; nothing changes, so this can be called
  // repeatedly.
  auto result = app.setup_result.take();
  if (!result) return;
  app.setup_busy = false;
  // `text` holds the error message for a failure and the device token otherwise.
  if (result->kind == SetupResult::Kind::Failure) {
    app.unattended_error = std::move(result->text);
    return;
  }
  if (Status usable = check_device_token(result->text); !usable) {
    app.unattended_error = usable.error().message();
    return;
  }
  // Enabled and autostart are both set; autostart is taken back below if its entry cannot be
  // written.
  const UnattendedConfig on{std::move(result->text), app.setup_fixed_password, true, true};
  // Nothing is turned on that would be gone after a restart.
  if (Status saved = app.unattended_system.save_config(on); !saved) {
    app.unattended_error = write_failure("Kurulum kaydedilemedi", saved.error());
    return;
  }
  app.unattended = on;
  // The account password has served its purpose once the token is saved. The failure paths above
  // keep it, so the user can retry without typing it again.
  app.setup_account_password.clear();
  app.unattended_error.reset();
  if (Status entry = app.unattended_system.set_autostart(true); !entry) {
    app.unattended_error = write_failure("Otomatik başlatma açılamadı", entry.error());
    // Access stays on without autostart. If this second save fails too, memory keeps autostart
    // set, matching the file written before.
    UnattendedConfig without = app.unattended;
    without.autostart = false;
    if (app.unattended_system.save_config(without)) app.unattended = without;
  }
  start_unattended_host(app);
}

void change_unattended_autostart(App& app, bool autostart) {
  const char* what = autostart ? "Otomatik başlatma açılamadı" : "Otomatik başlatma kapatılamadı";
  // The entry comes first because it can be undone. Turning on with a failing save runs
  // set_autostart(true), then set_autostart(false), and the setting stays false.
  if (Status entry = app.unattended_system.set_autostart(autostart); !entry) {
    app.unattended_error = write_failure(what, entry.error());
    return;
  }
  UnattendedConfig changed = app.unattended;
  changed.autostart = autostart;
  if (Status saved = app.unattended_system.save_config(changed); !saved) {
    // The entry goes back to what the settings still say.
    (void)app.unattended_system.set_autostart(!autostart);
    app.unattended_error = write_failure(what, saved.error());
    return;
  }
  app.unattended = changed;
  app.unattended_error.reset();
}

void turn_off_unattended(App& app) {
  // At once, whatever the disk says.
  app.stop_hosting();
  UnattendedConfig off = app.unattended;
  off.enabled = false;
  const Status saved = app.unattended_system.save_config(off);
  // Attempted before either result is checked, so a failed save does not leave the autostart entry
  // in place.
  const Status entry = app.unattended_system.set_autostart(false);
  if (!saved) {
    // The section keeps showing what the file says: access comes back with
    // the next start until a turn-off is saved.
    app.unattended_error = write_failure(
        "Kapatma kaydedilemedi; program yeniden açılınca erişim geri gelir", saved.error());
    return;
  }
  app.unattended = off;
  app.unattended_error.reset();
  if (!entry) app.unattended_error = write_failure("Otomatik başlatma kapatılamadı", entry.error());
}

}  // namespace vesk
