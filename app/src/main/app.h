#pragma once

// The desktop application's one state value, created when the window opens
// and drawn every frame on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/host/direct_host.h"
#include "app/src/main/fonts.h"
#include "app/src/main/glfw_shell.h"
#include "app/src/main/remote_input.h"
#include "app/src/main/toolkit.h"
#include "app/src/relay/cancel_race.h"
#include "app/src/relay/relay_host.h"
#include "app/src/unattended/setup_worker.h"
#include "app/src/unattended/unattended_config.h"
#include "app/src/viewer/viewer_state.h"
#include "base/error.h"
#include "net/src/lib/identity.h"

namespace vesk {

// How the screens start the direct modes; the real start functions unless a
// test puts its own in.
struct DirectModes {
  std::function<DirectHostHandle(std::uint16_t port, std::string password, RepaintHandle repaint)>
      start_host;
  std::function<ViewerHandle(std::string address, Fingerprint pin, std::string password,
                             std::string device_name, RepaintHandle repaint)>
      start_viewer;

  // Hosts started this way check passwords with `login_throttle`.
  static DirectModes system(std::shared_ptr<LoginThrottle> login_throttle);
};

// How the screens start the relay modes; the real start functions unless a
// test puts its own in.
struct RelayModes {
  std::function<RelayHostHandle(std::string relay_addr, Fingerprint relay_pin, std::string token,
                                std::string password, bool unattended_mode, RepaintHandle repaint)>
      start_host;
  std::function<ViewerHandle(std::string relay_addr, Fingerprint relay_pin, Fingerprint host_code,
                             std::string token, std::string password, std::string device_name,
                             RepaintHandle repaint, CancelReceiver cancel_rx)>
      start_viewer;

  // Hosts started this way check passwords with `login_throttle`.
  static RelayModes system(std::shared_ptr<LoginThrottle> login_throttle);
};

// What unattended access touches outside the window: the settings file, the
// autostart entry and the web service.
struct UnattendedSystem {
  std::function<Status(const UnattendedConfig&)> save_config;
  std::function<Status(bool enabled)> set_autostart;
  DeviceRegistrar register_device;

  static UnattendedSystem system();
};

class App final : public Application {
 public:
  // Everything the window shows and edits; see App::create for the start values.
  FontSet fonts;
  std::string device_name;
  std::string local_ip;
  std::string session_password;
  std::string device_code;  // empty when no identity could be loaded or created
  std::uint16_t port = DEFAULT_DIRECT_PORT;

  // Unattended access: the saved settings and the set-up worker's hand-over.
  UnattendedConfig unattended;
  SetupResultSlot setup_result;
  bool setup_busy = false;

  // Direct connect inputs.
  std::string direct_address;
  std::string direct_password;
  std::string direct_pin;

  // Relay inputs: which relay, and the host to reach by its code.
  bool use_builtin_relay = true;
  std::string zividav_code;
  std::string zividav_password;
  std::string access_key;
  std::string relay_address;
  std::string relay_code;

  // Unattended set-up inputs; none is kept between runs.
  std::string setup_email;
  std::string setup_account_password;
  std::string setup_fixed_password;

  std::optional<std::string> direct_error;
  std::optional<std::string> relay_error;
  std::optional<std::string> unattended_error;

  std::optional<DirectHostHandle> direct_host;
  std::optional<RelayHostHandle> relay_host;  // from the relay share screen or unattended
  std::optional<ViewerHandle> viewer;
  // Cancels the relay viewer attempt still being connected.
  std::optional<CancelSender> relay_cancel;

  // The latest remote picture and the host pointer that came with it.
  std::unique_ptr<Texture> remote_texture;
  std::uint64_t last_frame_count = 0;
  std::optional<CursorPos> remote_cursor;
  // What this viewer pressed on the host and has not released yet.
  RemoteInput remote_input;

  // Every host of the program, direct, relay and unattended, counts its
  // password checks here, so guesses share one budget.
  std::shared_ptr<LoginThrottle> login_throttle = std::make_shared<LoginThrottle>();
  DirectModes modes = DirectModes::system(login_throttle);
  RelayModes relay_modes = RelayModes::system(login_throttle);
  UnattendedSystem unattended_system = UnattendedSystem::system();
  // Lets the viewer's and the hosts' threads ask for a new frame.
  RepaintHandle repaint;

  // Fonts, style, local address, device name, password, unattended
  // settings and device code; starts the unattended host when it is on.
  static std::unique_ptr<App> create(Toolkit& toolkit);

  // One frame.
  void draw(Toolkit& toolkit);
  void update(Toolkit& toolkit) override { draw(toolkit); }
  // Ends hosting and viewing on the record before the program goes.
  void window_closed() override;

  // Stops and forgets the running hosts, direct and relay; a running viewer
  // and a pending approval stay.
  void stop_hosting();

  // Uploads the viewer's newest picture when its frame count changed.
  void upload_remote_picture(Toolkit& toolkit);
};

// The window options main() passes to the shell.
WindowOptions main_window_options();

inline constexpr const char* APP_NAME = "Vesk Vuvuzoz";

}  // namespace vesk
