#pragma once

// The desktop application's one state value, created when the window opens
// and drawn every frame on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/src/main/fonts.h"
#include "app/src/main/glfw_shell.h"
#include "app/src/main/toolkit.h"
#include "app/src/net/direct_host.h"
#include "app/src/net/viewer_state.h"
#include "net/src/lib/identity.h"

namespace vesk {

// How the screens start the direct modes; the real start functions unless a
// test puts its own in.
struct DirectModes {
  std::function<DirectHostHandle(std::uint16_t port, std::string password)> start_host;
  std::function<ViewerHandle(std::string address, Fingerprint pin, std::string password, std::string device_name,
                             RepaintHandle repaint)>
      start_viewer;

  static DirectModes system();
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

  // Direct connect inputs.
  std::string direct_address;
  std::string direct_password;
  std::string direct_pin;
  std::optional<std::string> direct_error;

  std::optional<DirectHostHandle> direct_host;
  std::optional<ViewerHandle> viewer;

  // The latest remote picture and the host pointer that came with it.
  std::unique_ptr<Texture> remote_texture;
  std::uint64_t last_frame_count = 0;
  std::optional<CursorPos> remote_cursor;

  DirectModes modes = DirectModes::system();
  // Lets the viewer's threads ask for a new frame.
  RepaintHandle repaint;

  // Fonts, style, local address, device name, password and device code.
  static std::unique_ptr<App> create(Toolkit& toolkit);

  // One frame.
  void draw(Toolkit& toolkit);
  void update(Toolkit& toolkit) override { draw(toolkit); }

  // Stops and forgets the running host(s); a running viewer stays.
  void stop_hosting();

  // Uploads the viewer's newest picture when its frame count changed.
  void upload_remote_picture(Toolkit& toolkit);
};

// The window options main() passes to the shell.
WindowOptions main_window_options();

inline constexpr const char* APP_NAME = "Vesk Vuvuzoz";

}  // namespace vesk
