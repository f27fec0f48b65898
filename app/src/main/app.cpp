/*
 * Builds the application state and draws every frame of the main window from it. App::create fills
 * the state and ends by calling start_unattended_host; from then on draw() chooses between the
 * home panel with its bottom bar, a notice for a viewer session that failed or closed, and the
 * remote picture. Pictures go from the viewer's frame buffer through upload_remote_picture into
 * one texture that is kept between frames. The system() factories wrap the real start functions as
 * std::function members, and the login throttle given to them is handed on to each host they
 * start.
 */
#include "app/src/main/app.h"

#include <imgui.h>

#include "app/src/main/approval_prompt.h"
#include "app/src/main/bars.h"
#include "app/src/main/device.h"
#include "app/src/main/home_screen.h"
#include "app/src/main/icon.h"
#include "app/src/main/local_address.h"
#include "app/src/main/service_settings.h"
#include "app/src/main/session_close.h"
#include "app/src/main/theme.h"
#include "app/src/main/unattended_panel.h"
#include "app/src/main/viewer_screen.h"
#include "app/src/main/widgets.h"
#include "app/src/relay/relay_viewer.h"
#include "app/src/unattended/autostart.h"
#include "app/src/unattended/web_service.h"
#include "app/src/viewer/direct_viewer.h"
#include "hwvideo/src/decode/picture_bound.h"

namespace vesk {
namespace {

// Both heights also place the panels between the bars, so draw() follows when one changes.
constexpr float TOP_BAR_HEIGHT = 38;
constexpr float BOTTOM_BAR_HEIGHT = 32;

// Without NoBringToFrontOnFocus a click could raise one panel above the others; NoSavedSettings
// keeps positions out of ImGui's settings file, since each frame sets them anyway.
constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// A fixed panel of the main window; the body runs inside it.
template <typename Body>
void panel(const char* name, ImVec2 pos, ImVec2 size, ImVec2 padding, std::optional<Colour> fill,
           Body&& body, ImGuiWindowFlags extra = 0) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  // Still pushed while the body runs, so a body that reads WindowPadding from the style gets this
  // panel's own value; top_bar and bottom_bar align their contents by it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
  if (fill) ImGui::PushStyleColor(ImGuiCol_WindowBg, fill->packed());
  if (ImGui::Begin(name, nullptr, PANEL_FLAGS | extra)) body();
  // ImGui wants End() even when Begin() returned false, so only the body is conditional.
  ImGui::End();
  if (fill) ImGui::PopStyleColor();
  ImGui::PopStyleVar();
}

// The separator line a top panel draws under itself (or a bottom panel above).
void panel_line(float y) {
  // The foreground list is drawn after the windows, so no panel covers the line.
  ImGui::GetForegroundDrawList()->AddLine(ImVec2(0, y), ImVec2(ImGui::GetIO().DisplaySize.x, y),
                                          BORDER_COLOUR.packed(), 1.0F);
}

std::string local_ip_text() {
  auto found = local_ipv4();
  // When the lookup yields anything but an address, the text falls back to loopback.
  if (const auto* ip = std::get_if<IpAddress>(&found)) return ip->to_string();
  return "127.0.0.1";
}

}  // namespace

namespace {

HostEnvironment sharing_checks(std::shared_ptr<LoginThrottle> login_throttle) {
  HostEnvironment env;
  // Only the throttle is set; the rest of the environment keeps its defaults.
  env.session.login_throttle = std::move(login_throttle);
  return env;
}

}  // namespace

DirectModes DirectModes::system(std::shared_ptr<LoginThrottle> login_throttle) {
  return {
      [login_throttle](std::uint16_t port, std::string password, RepaintHandle repaint) {
        // The lambda keeps its own reference to the throttle and passes a copy on at each call, so
        // it can start hosts repeatedly and all of them count against the same object.
        return start_direct_host(port, std::move(password), sharing_checks(login_throttle),
                                 std::move(repaint));
      },
      [](std::string address, Fingerprint pin, std::string password, std::string device_name,
         RepaintHandle repaint) {
        return start_direct_viewer(std::move(address), pin, std::move(password),
                                   std::move(device_name), std::move(repaint));
      },
  };
}

RelayModes RelayModes::system(std::shared_ptr<LoginThrottle> login_throttle) {
  return {
      [login_throttle](std::string relay_addr, Fingerprint relay_pin, std::string token,
                       std::string password, bool unattended_mode, RepaintHandle repaint) {
        return start_relay_host(std::move(relay_addr), relay_pin, std::move(token),
                                std::move(password), unattended_mode,
                                sharing_checks(login_throttle), std::move(repaint));
      },
      [](std::string relay_addr, Fingerprint relay_pin, Fingerprint host_code, std::string token,
         std::string password, std::string device_name, RepaintHandle repaint,
         CancelReceiver cancel_rx) {
        return start_relay_viewer(std::move(relay_addr), relay_pin, host_code, std::move(token),
                                  std::move(password), std::move(device_name), std::move(repaint),
                                  std::move(cancel_rx));
      },
  };
}

UnattendedSystem UnattendedSystem::system() {
  return {
      [](const UnattendedConfig& config) { return save_unattended_config(config); },
      [](bool enabled) { return vesk::set_autostart(enabled); },
      [](const std::string& email, const std::string& password, const std::string& device_name) {
        return register_device_at(SERVICE_BASE_URL, email, password, device_name);
      },
  };
}

// Needs a current ImGui context, because fonts and style are written into it. The unattended host
// is started last: it receives the whole App and finds the repaint handle and loaded settings
// already in place.
std::unique_ptr<App> App::create(Toolkit& toolkit) {
  auto app = std::make_unique<App>();
  app->repaint = toolkit.repaint_handle();
  app->fonts = build_fonts(*ImGui::GetIO().Fonts);
  apply_spacing(ImGui::GetStyle());
  app->local_ip = local_ip_text();
  app->device_name = vesk::device_name();
  app->session_password = new_session_password();
  app->unattended = load_unattended_config();
  app->device_code = load_device_code();
  // The autostart flag plays no part: a program started by hand serves too.
  start_unattended_host(*app);
  return app;
}

// Each host may be absent, and a second call finds both optionals empty and does nothing. Stopping
// comes before reset() because the handle is what reaches the host here.
void App::stop_hosting() {
  if (direct_host) {
    direct_host->stop->store(true);
    direct_host.reset();
  }
  if (relay_host) {
    relay_host->stop_hosting();
    relay_host.reset();
  }
}

void App::window_closed() { close_sessions(*this); }

void App::upload_remote_picture(Toolkit& toolkit) {
  if (!viewer) return;
  // Read before the buffer is opened: if the count moves on in between, the older value is
  // remembered and the next call uploads again.
  const std::uint64_t count = viewer->frames_received->load();
  if (count == last_frame_count) return;
  viewer->frame_buffer->with([&](const FrameBuffer& buffer) {
    // Widened to 64 bits before multiplying, so large sides cannot wrap. RGBA takes four bytes per
    // pixel: 1920 by 1080 must give 8294400 bytes.
    const std::uint64_t expected = static_cast<std::uint64_t>(buffer.width) * buffer.height * 4;
    if (!buffer.has_picture || buffer.rgba.size() != expected) return;  // try again next frame
    // The session refuses such pictures before decoding; the window never
    // makes a texture of one either.
    if (buffer.width > MAX_PICTURE_SIDE || buffer.height > MAX_PICTURE_SIDE) return;
    if (!remote_texture) {
      remote_texture = toolkit.create_texture("remote", buffer.width, buffer.height, buffer.rgba);
    } else {
      remote_texture->set_image(buffer.width, buffer.height, buffer.rgba);
    }
    // Taken in the same callback as the pixels, so pointer and picture belong together. The count
    // is stored only here; the early returns above leave it alone, and the next call tries again.
    remote_cursor = buffer.cursor;
    last_frame_count = count;
  });
}

void App::draw(Toolkit& toolkit) {
  apply_theme(ImGui::GetStyle());
  // Runs before the panels, so what it changes in the state shows in this same frame.
  take_setup_result(*this);
  const ImVec2 display = ImGui::GetIO().DisplaySize;

  panel("##top_bar", ImVec2(0, 0), ImVec2(display.x, TOP_BAR_HEIGHT), ImVec2(14, 0), BAR_BACKGROUND,
        [&] { top_bar(*this, toolkit); });
  panel_line(TOP_BAR_HEIGHT);
  // Submitted before the screens of this frame but kept in front of them.
  approval_prompt(*this);

  if (!viewer) {
    panel("##bottom_bar", ImVec2(0, display.y - BOTTOM_BAR_HEIGHT),
          ImVec2(display.x, BOTTOM_BAR_HEIGHT), ImVec2(16, 0), BAR_BACKGROUND,
          [&] { bottom_bar(*this); });
    panel_line(display.y - BOTTOM_BAR_HEIGHT);
    // Fills the space between the bars exactly: in a window 940 high it starts at 39 and is 869
    // high, ending at 908, where the bottom bar begins.
    panel("##home", ImVec2(0, TOP_BAR_HEIGHT + 1),
          ImVec2(display.x, display.y - TOP_BAR_HEIGHT - BOTTOM_BAR_HEIGHT - 1), ImVec2(8, 8),
          std::nullopt, [&] { home_panel(*this); });
    return;
  }

  // One copy serves the whole frame, so the status bar and the choice of panel below agree even if
  // the session changes state meanwhile.
  const ViewerStatus status = viewer->status->get();
  // One widget row plus 16, of which the panel's vertical padding takes 8 and the rest leaves room
  // for the gap above the row.
  const float status_height = ImGui::GetFrameHeight() + 8 + 8;
  panel("##viewer_status", ImVec2(0, TOP_BAR_HEIGHT + 1), ImVec2(display.x, status_height),
        ImVec2(8, 4), std::nullopt, [&] {
          ui::gap(4);
          session_status_bar(*this, status);
        });
  panel_line(TOP_BAR_HEIGHT + 1 + status_height);
  const ImVec2 area_pos(0, TOP_BAR_HEIGHT + 2 + status_height);
  const ImVec2 area_size(display.x, display.y - area_pos.y);

  if (status.kind == ViewerStatus::Kind::Failed || status.kind == ViewerStatus::Kind::Closed) {
    panel("##ended", area_pos, area_size, ImVec2(8, 8), std::nullopt,
          [] { ended_session_notice(); });
    return;
  }
  // Before the panel, so remote_view can already use the newest picture.
  upload_remote_picture(toolkit);
  panel(
      "##remote", area_pos, area_size, ImVec2(0, 0), Colour{0x000000},
      [&] { remote_view(*this, toolkit); }, ImGuiWindowFlags_NoScrollWithMouse);
}

WindowOptions main_window_options() {
  WindowOptions options;
  options.title = APP_NAME;
  options.width = 1120;
  options.height = 940;
  options.min_width = 820;
  options.min_height = 600;
  options.icon_rgba = builtin_icon();
  options.icon_side = ICON_SIDE;
  // The system draws no title bar; top_bar supplies the dragging and the window buttons instead.
  options.decorations = false;
  return options;
}

}  // namespace vesk
