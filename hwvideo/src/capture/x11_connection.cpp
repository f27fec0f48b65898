/*
 * Opens an X connection, picks the screen its display name selects, and turns xcb failures into
 * Error values. A failed open disconnects through the owning pointer on each return path.
 */
#include "hwvideo/src/capture/x11_connection.h"

#include <cstdlib>
#include <string>

namespace vesk {

Result<X11Connection> X11Connection::open(const std::string& display_name) {
  int screen_number = 0;
  std::string name = display_name;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return Error("DISPLAY is not set");
    name = env;
  }
  std::unique_ptr<xcb_connection_t, Disconnect> conn(xcb_connect(name.c_str(), &screen_number));
  // xcb_connect returns an object even on failure, so the state must be asked for before the setup
  // data is read.
  if (int err = xcb_connection_has_error(conn.get()); err != 0) {
    return Error("cannot open X display " + name + " (xcb error " + std::to_string(err) + ")");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  // Screens can only be stepped through in order: ":0.1" sets screen_number to 1, which takes one
  // step.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Error("X display " + name + " has no screen " + std::to_string(screen_number));
  return X11Connection(std::move(conn), it.data, std::move(name));
}

Status X11Connection::check() const {
  if (int err = xcb_connection_has_error(conn_.get()); err != 0) {
    return Error("X connection lost (xcb error " + std::to_string(err) + ")");
  }
  return ok_status();
}

Error x11_error(xcb_generic_error_t* error) {
  // Owning the error first frees it once the message is built.
  XcbReply<xcb_generic_error_t> owned(error);
  return Error("X error " + std::to_string(owned->error_code) + " (major " +
               std::to_string(owned->major_code) + ", minor " + std::to_string(owned->minor_code) + ")");
}

Status check_request(xcb_connection_t* conn, xcb_void_cookie_t cookie) {
  if (xcb_generic_error_t* error = xcb_request_check(conn, cookie)) return x11_error(error);
  return ok_status();
}

}  // namespace vesk
