#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/error.h"

namespace vesk {

// Replies and events from xcb are malloc'ed.
struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// One client connection to an X display and its first screen.
class X11Connection {
 public:
  // display_name: as for DISPLAY; empty means the DISPLAY variable.
  static Result<X11Connection> open(const std::string& display_name = {});

  xcb_connection_t* get() const { return conn_.get(); }
  xcb_window_t root() const { return root_; }
  const xcb_screen_t& screen() const { return *screen_; }
  const std::string& display_name() const { return display_name_; }

  // Fails once the connection has broken (server gone, protocol error).
  Status check() const;

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };
  X11Connection(std::unique_ptr<xcb_connection_t, Disconnect> conn, const xcb_screen_t* screen,
                std::string display_name)
      : conn_(std::move(conn)), screen_(screen), root_(screen->root), display_name_(std::move(display_name)) {}

  std::unique_ptr<xcb_connection_t, Disconnect> conn_;
  const xcb_screen_t* screen_;
  xcb_window_t root_;
  std::string display_name_;
};

// "X error <code> (major <m>, minor <n>)"; takes ownership of the error.
Error x11_error(xcb_generic_error_t* error);

// Waits for the reply of a request: the reply, or the request's X error.
template <typename Reply, typename Cookie>
Result<XcbReply<Reply>> wait_reply(Reply* (*reply_fn)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                                   xcb_connection_t* conn, Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<Reply> reply(reply_fn(conn, cookie, &error));
  if (reply) return reply;
  if (error != nullptr) return x11_error(error);
  return Error("X connection lost");
}

// Waits for a checked request without reply: success or its X error.
Status check_request(xcb_connection_t* conn, xcb_void_cookie_t cookie);

}  // namespace vesk
