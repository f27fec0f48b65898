/*
 * Draws the home panel: sharing this computer, connecting to another by address, and the foldable
 * relay and unattended sections. It is immediate-mode code, so every function runs again each
 * frame, reads its state from App, and acts inside the `if` of the button that was pressed. A
 * change made halfway through a frame therefore shows in what is drawn after it, and in the rest
 * only on the next frame. Sharing and connecting start through app.modes, which returns the
 * handles kept in App.
 */
#include "app/src/main/home_screen.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/src/host/session_password.h"
#include "app/src/main/app.h"
#include "app/src/main/cef_export_action.h"
#include "app/src/main/device.h"
#include "app/src/main/relay_section.h"
#include "app/src/main/status_text.h"
#include "app/src/main/text_input.h"
#include "app/src/main/unattended_panel.h"
#include "app/src/main/widgets.h"

namespace vesk {
namespace {

// The padding puts the text on the same baseline as the framed button that follows on its line.
void monospace(App& app, const std::string& text) {
  ImGui::AlignTextToFramePadding();
  ui::label(text, TEXT_COLOUR, app.fonts.mono);
}

// The trail written now, read without waiting on a write: the log moves
// to a fresh file when its name is taken from it while sharing.
TrailState trail_state(const DirectHostHandle& host) {
  if (host.audit_log) return host.audit_log->state();
  TrailState none;
  none.path = host.audit_path;
  return none;
}

void running_direct_host(App& app, float width) {
  const DirectHostHandle& host = *app.direct_host;
  ui::label("🔑 Güvenlik kodu (pin):");
  // Only a shortened form is drawn; the hover text and the copy button use the full code.
  monospace(app, shortened_code(host.device_code, 8));
  ui::hover_text(host.device_code);
  ImGui::SameLine();
  if (ui::button("📋", "copy_pin")) copy_device_code(host);
  ui::hover_text("tam pin'i kopyala");

  ui::gap(8);
  const StatusLine line = direct_host_status_line(host.status->get());
  ui::label(line.text, line.colour);

  ui::gap(8);
  // One snapshot serves the record count, the notice and the export, so all three agree within a
  // frame.
  const TrailState trail = trail_state(host);
  ui::separator("audit_separator", width);
  ui::weak_label(fmt::format("🧾 Denetim izi: {} kayıt • {}", trail.records, trail.path.string()), app.fonts.small);
  trail_notice(app, trail);
  if (ui::button("SIEM'e aktar (CEF)", "cef")) {
    export_trail_to_cef(trail, CEF_EXPORT_FILE, direct_share_cef_messages());
  }
  ui::hover_text("Kurcalanmaya dayanıklı denetim izini CEF olarak dışa aktar");

  ui::gap(8);
  // Kept as the last step: `host` refers into app.direct_host, which must not be used once
  // stopping has cleared it.
  if (ui::button("⏹  Paylaşımı Durdur", "stop_sharing", ImVec2(width, 40))) app.stop_hosting();
}

}  // namespace

void copy_text(const std::string& text) { ImGui::SetClipboardText(text.c_str()); }

void copy_address(const std::string& address, std::uint16_t port) {
  copy_text(fmt::format("{}:{}", address, port));
}

void copy_device_code(const DirectHostHandle& host) { copy_text(host.device_code); }

// Replaces the session password and passes the new one to the hosts already running. With no host
// running only the text changes, and the next start_host call receives it.
void renew_session_password(App& app) {
  app.session_password = new_session_password();
  const bool direct = app.direct_host.has_value();
  // The unattended host keeps its own fixed password.
  const bool relay = app.relay_host && !app.relay_host->unattended_mode;
  if (direct || relay) {
    // Hashed once for both hosts, and only when one of them needs it. The hosts are given this
    // hash, not the text.
    const std::string phc = hash_session_password(app.session_password);
    if (direct) app.direct_host->password_hash.replace(phc);
    if (relay) app.relay_host->password_hash.replace(phc);
  }
  // Guesses at the unattended host's own password still count.
  const std::string unattended_source = login_source(UNATTENDED_PEER_LABEL);
  // Passes the one source as a pointer and a count of 1; the local string outlives the call.
  if (app.login_throttle) app.login_throttle->renew({&unattended_source, 1});
}

// Draws nothing when the trail's state calls for no notice.
void trail_notice(App& app, const TrailState& trail) {
  if (auto line = trail_notice_line(trail)) ui::label(line->text, line->colour, app.fonts.small);
}

// Takes no space while there is no throttle or it is not holding anything back.
void tries_held_back_notice(App& app) {
  if (!app.login_throttle || !app.login_throttle->holding_back()) return;
  ui::weak_wrapped_label(TRIES_HELD_BACK_TEXT, app.fonts.small);
}

void direct_share_screen(App& app, float width) {
  ui::label("Bu bilgisayara izin ver", TEXT_COLOUR, app.fonts.heading);
  ui::gap(8);
  ui::label("Bu cihazın adresi:");
  monospace(app, fmt::format("{}:{}", app.local_ip, app.port));
  ImGui::SameLine();
  if (ui::button("📋", "copy_address")) copy_address(app.local_ip, app.port);
  ui::hover_text("kopyala");

  ui::gap(6);
  ui::label("Şifre:");
  monospace(app, app.session_password);
  ImGui::SameLine();
  // The old password has already been drawn above, so the new one appears with the next frame.
  if (ui::button("🔄", "renew_password")) renew_session_password(app);
  ui::hover_text("yenile");
  tries_held_back_notice(app);

  ui::gap(14);
  if (!app.direct_host) {
    if (ui::accent_button("▶  Paylaşımı Başlat", "start_sharing", ImVec2(width, 40),
                          app.fonts.strong)) {
      app.direct_host.reset();
      app.direct_host = app.modes.start_host(app.port, app.session_password, app.repaint);
    }
    // Without a running host there is no code or trail to show. After a successful start those
    // controls appear from the next frame on.
    return;
  }
  running_direct_host(app, width);
}

// The pin is checked before anything else changes, so a malformed one sets the error text and
// leaves an open viewer as it was.
void direct_connect(App& app, const std::function<void()>& repaint) {
  const auto pin = parse_hex32(app.direct_pin);
  if (!pin) {
    app.direct_error = "Güvenlik kodu (pin) 64 haneli hex olmalı.";
    return;
  }
  app.direct_error.reset();
  // Ends the previous viewer before the next one starts; assignment alone would create the new one
  // while the old still existed.
  app.viewer.reset();
  // An address typed without a port is paired with app.port, the port this computer uses for its
  // own sharing.
  app.viewer = app.modes.start_viewer(with_default_port(app.direct_address, app.port), *pin,
                                      app.direct_password, app.device_name, repaint);
}

void direct_zividav_screen(App& app, float width) {
  ui::label("Uzak bilgisayara bağlan", TEXT_COLOUR, app.fonts.heading);
  ui::gap(8);
  ui::label("Adres (IP:port):");
  ui::text_field("direct_address", app.direct_address, "192.168.1.42:7878", width);
  ui::gap(6);
  ui::label("Şifre:");
  ui::text_field("direct_password", app.direct_password, "", width, true);
  ui::gap(6);
  ui::label("Güvenlik kodu (pin — host'ta görünür):");
  ui::text_field("direct_pin", app.direct_pin, "64 haneli hex pin", width);
  ui::gap(14);
  // An address of nothing but white space counts as empty and keeps the button disabled.
  const bool enabled = !trim_unicode_space(app.direct_address).empty();
  if (ui::accent_button("🔗  Bağlan", "direct_connect", ImVec2(width, 40), app.fonts.strong,
                        enabled)) {
    direct_connect(app, app.repaint);
  }
  // Drawn after the button, so a rejected pin is reported in the same frame as the click.
  if (app.direct_error) ui::label(*app.direct_error, ERROR_RED);
}

// Stacks the two columns, the relay section and the unattended section from top to bottom. Each
// SectionScope lasts until its closing brace, so the braces decide which widgets belong to it.
void home_panel(App& app) {
  ui::gap(12);
  ui::framed_columns(
      280, "direct_share", [&](float inner) { direct_share_screen(app, inner); }, "direct_connect",
      [&](float inner) { direct_zividav_screen(app, inner); });
  ui::gap(16);
  {
    ui::SectionScope section("home_separator");
    ui::separator("separator", ImGui::GetContentRegionAvail().x);
  }
  ui::gap(6);
  // Declared outside the braces because the header's scope must close before the section's content
  // is drawn.
  bool relay_open = false;
  {
    ui::SectionScope section("relay_header");
    relay_open = ui::collapsing_section("🌐 Farklı ağdan / internet üzerinden bağlan (röle)",
                                        "relay_section", true);
  }
  if (relay_open) relay_section(app);
  ui::gap(8);
  bool unattended_open = false;
  {
    ui::SectionScope section("unattended_header");
    unattended_open = ui::collapsing_section(
        "🔓 Gözetimsiz erişim (sen yokken bu bilgisayara bağlan)", "unattended_section", false);
  }
  // A folded section's content is not called at all, so nothing in unattended_panel runs in that
  // frame.
  if (unattended_open) {
    ui::SectionScope section("unattended_panel");
    unattended_panel(app);
  }
  ui::gap(12);
}

}  // namespace vesk
