/*
 * Reads the pointer position through an X connection that the reader owns. The factory opens the
 * display named by DISPLAY and moves the connection into the reader; each query then blocks for
 * one round trip to the server.
 */
#include <xcb/xcb.h>

#include "hwvideo/src/capture/pointer_reader.h"
#include "hwvideo/src/capture/x11_connection.h"

namespace vesk {
namespace {

class X11PointerReader final : public PointerReader {
 public:
  explicit X11PointerReader(X11Connection conn) : conn_(std::move(conn)) {}

  Result<PointerPosition> position() override {
    VESK_TRY_ASSIGN(auto reply,
                    wait_reply(xcb_query_pointer_reply, conn_.get(), xcb_query_pointer(conn_.get(), conn_.root())));
    // When same_screen is false, the coordinates belong to another root window and would mislead a
    // caller.
    if (!reply->same_screen) return Error("the pointer is on another screen");
    return PointerPosition{reply->root_x, reply->root_y};
  }

 private:
  X11Connection conn_;
};

}  // namespace

Result<std::unique_ptr<PointerReader>> create_pointer_reader() {
  VESK_TRY_ASSIGN(X11Connection conn, X11Connection::open());
  return std::unique_ptr<PointerReader>(std::make_unique<X11PointerReader>(std::move(conn)));
}

}  // namespace vesk
