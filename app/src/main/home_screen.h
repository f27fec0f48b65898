#pragma once

// The home screen: share this computer or connect to another one on the
// local network.

#include <cstdint>
#include <functional>
#include <string>

namespace vesk {

class App;
struct DirectHostHandle;
struct TrailState;

void home_panel(App& app);
void direct_share_screen(App& app, float width);
void direct_zividav_screen(App& app, float width);

// What the "🔗  Bağlan" click of the direct connect form does.
void direct_connect(App& app, const std::function<void()>& repaint);

// What the share screens say while the host holds password tries back.
inline constexpr const char* TRIES_HELD_BACK_TEXT =
    "⚠ Çok sayıda hatalı şifre denendi — şifre denemeleri bekletiliyor. Şifreyi yenilemek "
    "sayacı sıfırlar; yeni şifre hemen geçerli olur.";

// A new session password, handed at once to the running direct and relay
// share hosts (the old one is refused from then on); the budget of failed
// checks starts afresh.
void renew_session_password(App& app);
// TRIES_HELD_BACK_TEXT while password tries are held back.
void tries_held_back_notice(App& app);

// Under a running host's trail: why its records do not reach it now, if so.
void trail_notice(App& app, const TrailState& trail);

// Clipboard helpers, through the toolkit's output of this frame.
void copy_text(const std::string& text);
void copy_address(const std::string& address, std::uint16_t port);
void copy_device_code(const DirectHostHandle& host);

}  // namespace vesk
