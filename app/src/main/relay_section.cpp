/*
 * Draws the relay part of the home screen and starts relay sessions from it. It is redrawn each
 * frame from fields of App, which hold the typed text, the running host and viewer, and the last
 * error. A click on register or connect first turns those fields into a relay target; a refusal
 * lands in `relay_error`, shown under the two columns. Otherwise the old session handle is dropped
 * and a new one is stored for later frames to draw.
 */
#include "app/src/main/relay_section.h"

#include <fmt/format.h>
#include <imgui.h>

#include <variant>

#include "app/src/main/app.h"
#include "app/src/main/cef_export_action.h"
#include "app/src/main/home_screen.h"
#include "app/src/main/relay_target.h"
#include "app/src/main/service_settings.h"
#include "app/src/main/status_text.h"
#include "app/src/main/text_input.h"
#include "app/src/main/url_opener.h"
#include "app/src/main/widgets.h"

namespace vesk {
namespace {

constexpr float RELAY_SCREEN_MIN_HEIGHT = 150;

// On a refusal the message is stored here, so callers just return on an empty result.
std::optional<RelayTarget> chosen_target(App& app) {
  auto choice =
      relay_target(app.use_builtin_relay, app.relay_address, app.relay_code, app.access_key);
  if (auto* text = std::get_if<std::string>(&choice)) {
    app.relay_error = std::move(*text);
    return std::nullopt;
  }
  return std::get<RelayTarget>(std::move(choice));
}

// Needs `app.relay_host` to be set, as it is dereferenced without a check.
void running_relay_host(App& app) {
  const RelayHostHandle& host = *app.relay_host;
  const HostStatus status = host.status->get();
  const bool ended = host.ended->load();
  const StatusLine line = relay_host_status_line(status, ended);
  ui::label(line.text, line.colour);
  // A share-screen host serves one session; once its thread is gone it is
  // no longer registered at the relay.
  if (ended) {
    ui::weak_wrapped_label("Kayıt sona erdi — yeniden kaydolmak için önce 'Durdur'.",
                           app.fonts.small);
  }
  ui::gap(4);
  ui::label("Karşı tarafa şunları söyle:");
  ImGui::AlignTextToFramePadding();
  ui::label("Kod:");
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // Only the display is shortened; the hover text and the copy button use the full code, which the
  // connecting side has to enter.
  ui::label(shortened_code(host.device_code, 6), TEXT_COLOUR, app.fonts.mono);
  ui::hover_text(host.device_code);
  ImGui::SameLine();
  if (ui::button("📋", "copy_relay_code")) copy_text(host.device_code);
  ui::hover_text("kodu kopyala");
  ui::label("Şifre:");
  ImGui::SameLine();
  ui::label(app.session_password, TEXT_COLOUR, app.fonts.mono);
  tries_held_back_notice(app);
  ui::gap(4);
  // Read without waiting on a write; the trail written now, a fresh file
  // after the log had to move.
  TrailState trail;
  // One snapshot feeds the count, the notice and the export button, so they agree within a frame.
  // Without an audit log they get a default TrailState.
  if (host.audit_log) trail = host.audit_log->state();
  ui::weak_label(fmt::format("Denetim izi: {} kayıt", trail.records), app.fonts.small);
  trail_notice(app, trail);
  // Drawn last because its stop button acts on the hosting that `host` refers to; nothing here
  // reads `host` afterwards.
  relay_host_controls(app, trail);
}

}  // namespace

void relay_section(App& app) {
  ui::SectionScope section("relay_choice");
  ui::gap(4);
  ui::checkbox("Ortak sunucu (Vesk Bulut) — ücretsiz, kurulum yok", "use_builtin_relay",
               app.use_builtin_relay);
  ui::gap(6);
  // Only the fields of the chosen kind of relay are drawn. What was typed for the other kind stays
  // in App and is back when the box is toggled.
  if (app.use_builtin_relay) {
    access_key_row(app);
  } else {
    ImGui::AlignTextToFramePadding();
    ui::label("Röle adresi:");
    ImGui::SameLine();
    ui::text_field("relay_address", app.relay_address, "örn. 192.168.2.22:7879", 180);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ui::label("Röle kodu:");
    ImGui::SameLine();
    ui::text_field("relay_code", app.relay_code, "röle kodu", 230);
  }
  ui::gap(10);
  ui::framed_columns(
      RELAY_SCREEN_MIN_HEIGHT, "relay_share", [&](float inner) { relay_share_screen(app, inner); },
      "code_connect", [&](float inner) { code_zividav_screen(app, inner); });
  // The message stays across frames until a later register or connect click passes its checks, or
  // puts another message in its place.
  if (app.relay_error) {
    // Nested in "relay_choice", so layout records can tell the error line from the rest; the outer
    // name returns when this block ends.
    ui::SectionScope error_section("relay_error");
    ui::gap(6);
    ui::label(*app.relay_error, ERROR_RED);
  }
}

void relay_register(App& app) {
  // Checked before anything is dropped: a refused target leaves an existing host untouched.
  auto target = chosen_target(app);
  if (!target) return;
  app.relay_error.reset();
  // Lets go of the old handle before start_host runs. With the assignment alone, the old one would
  // live until the new host had been created.
  app.relay_host.reset();
  // Address and token are moved out, so `target` must not be used after this call.
  app.relay_host = app.relay_modes.start_host(
      std::move(target->addr), target->pin, std::move(target->token), app.session_password, false,
      app.repaint);
}

void relay_connect(App& app) {
  auto target = chosen_target(app);
  if (!target) return;  // the relay is judged first, the code not at all
  // The code is parsed only on the click, not while typing. A failure leaves the current viewer
  // and any attempt in progress alone, since both are replaced further down.
  const auto host_code = parse_hex32(app.zividav_code);
  if (!host_code) {
    app.relay_error = "Karşı tarafın kodu 64 haneli olmalı.";
    return;
  }
  app.relay_error.reset();
  // Replacing the sender drops the old one, which cancels an attempt still
  // being connected.
  auto [cancel_tx, cancel_rx] = oneshot<Unit>();
  // The sender stays in App while the receiver goes to the new viewer, so this field always
  // belongs to the latest attempt.
  app.relay_cancel = std::move(cancel_tx);
  app.viewer.reset();
  app.viewer = app.relay_modes.start_viewer(std::move(target->addr), target->pin, *host_code,
                                            std::move(target->token), app.zividav_password,
                                            app.device_name, app.repaint, std::move(cancel_rx));
}

// `trail` is the caller's snapshot, so an export starts from the same state the screen shows.
void relay_host_controls(App& app, const TrailState& trail) {
  if (ui::button("SIEM'e aktar", "relay_cef")) {
    export_trail_to_cef(trail, CEF_EXPORT_FILE, relay_share_cef_messages());
  }
  ImGui::SameLine();
  if (ui::button("Durdur", "relay_stop")) app.stop_hosting();
}

void access_key_row(App& app) {
  ImGui::AlignTextToFramePadding();
  ui::label("Erişim anahtarı:");
  ImGui::SameLine();
  ui::text_field("access_key", app.access_key, "XXXX-XXXX-XXXX-XXXX", 220);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  // A browser that cannot be started only costs the link.
  if (ui::link("🌐 ücretsiz al", "get_access_key")) (void)open_url(std::string(SERVICE_BASE_URL));
}

void relay_share_screen(App& app, float width) {
  ui::label("📤  Bu bilgisayarı paylaş", TEXT_COLOUR, app.fonts.strong);
  ui::gap(6);
  // Unattended access is tested first and hides both the register button and the view of a running
  // relay host, so no relay registration can be started from here while it is active.
  if (app.unattended.active()) {
    ui::weak_wrapped_label(
        "Gözetimsiz erişim açık — bu bilgisayar zaten sürekli paylaşımda. Aşağıdaki 'Gözetimsiz "
        "erişim' "
        "bölümünden yönet.");
  } else if (!app.relay_host) {
    ui::weak_wrapped_label("Uzaktan bu bilgisayara bağlanılmasına izin ver.");
    ui::gap(6);
    if (ui::accent_button("Röle'ye Kaydol", "relay_register", ImVec2(width, 34),
                          app.fonts.strong)) {
      relay_register(app);
    }
  } else {
    running_relay_host(app);
  }
}

// Both fields are edited in place in App, which keeps them between frames; relay_connect reads
// them from there on the click.
void code_zividav_screen(App& app, float width) {
  ui::label("📥  Uzak bilgisayara bağlan", TEXT_COLOUR, app.fonts.strong);
  ui::gap(6);
  ui::label("Kod (karşı tarafın verdiği):");
  ui::text_field("zividav_code", app.zividav_code, "güvenlik kodu", width);
  ui::gap(4);
  ui::label("Şifre:");
  ui::text_field("zividav_password", app.zividav_password, "", width, true);
  ui::gap(8);
  if (ui::accent_button("🔗  Bağlan", "relay_connect", ImVec2(width, 34), app.fonts.strong))
    relay_connect(app);
}

}  // namespace vesk
