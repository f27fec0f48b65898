// Displays are RandR 1.5 monitors: the server's own list, user-defined
// monitors included. The id is the monitor's place in that list.
#include <xcb/randr.h>

#include <algorithm>
#include <string>

#include "hwvideo/src/capture/x11_connection.h"
#include "hwvideo/src/monitors/display_enumeration.h"

namespace vesk {
namespace {

// The part of the rectangle that lies on a screen of the given size.
void cut_to_screen(DisplayDescription& d, uint32_t screen_width, uint32_t screen_height) {
  // The left edge is pulled onto the screen first. With x = -100 and width 300 on a screen 1920
  // wide, x1 is 0 and x2 is 200, so the visible width is 200.
  const int64_t x1 = std::clamp<int64_t>(d.x, 0, screen_width);
  const int64_t y1 = std::clamp<int64_t>(d.y, 0, screen_height);
  // The sum is taken in 64 bits so that x + width cannot overflow. The lower bound x1 keeps x2 -
  // x1 from going negative: a display starting at 2000 on a 1920 wide screen gives 1920 for both.
  const int64_t x2 = std::clamp<int64_t>(int64_t{d.x} + d.width, x1, screen_width);
  const int64_t y2 = std::clamp<int64_t>(int64_t{d.y} + d.height, y1, screen_height);
  d.x = static_cast<int32_t>(x1);
  d.y = static_cast<int32_t>(y1);
  d.width = static_cast<uint32_t>(x2 - x1);
  d.height = static_cast<uint32_t>(y2 - y1);
  // No extent in one direction means no area, so both sides become 0.
  if (d.width == 0 || d.height == 0) d.width = d.height = 0;
}

}  // namespace

Result<std::vector<DisplayDescription>> enumerate_displays() {
  VESK_TRY_ASSIGN(X11Connection conn, X11Connection::open());
  return enumerate_displays(conn);
}

Result<std::vector<DisplayDescription>> enumerate_displays(const X11Connection& conn) {
  xcb_connection_t* c = conn.get();
  auto version_cookie = xcb_randr_query_version(c, 1, 5);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return Error("RANDR extension missing");
  VESK_TRY_ASSIGN(auto version, wait_reply(xcb_randr_query_version_reply, c, version_cookie));
  // The monitor requests came with RandR 1.5, so 1.4 is refused while any 2.x passes.
  if (version->major_version == 1 && version->minor_version < 5) return Error("RANDR 1.5 or newer needed");

  // The screen's size now, not the one the connection started with.
  auto geometry_cookie = xcb_get_geometry(c, conn.root());
  // The 1 asks for active monitors only. This request goes out before the geometry reply is
  // awaited, so the two share a round trip.
  auto monitors_cookie = xcb_randr_get_monitors(c, conn.root(), 1);
  VESK_TRY_ASSIGN(auto geometry, wait_reply(xcb_get_geometry_reply, c, geometry_cookie));
  VESK_TRY_ASSIGN(auto monitors, wait_reply(xcb_randr_get_monitors_reply, c, monitors_cookie));
  std::vector<xcb_get_atom_name_cookie_t> name_cookies;
  // All names are requested before any is awaited, which avoids a round trip per monitor. Cookie i
  // belongs to monitor i, so the loop below must walk the same list in the same order.
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    name_cookies.push_back(xcb_get_atom_name(c, it.data->name));
  }
  std::vector<DisplayDescription> displays;
  uint32_t index = 0;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
    VESK_TRY_ASSIGN(auto atom_name, wait_reply(xcb_get_atom_name_reply, c, name_cookies[index]));
    DisplayDescription display;
    display.id = index;
    // The name in the reply is not NUL-terminated, so its length must be passed.
    display.name.assign(xcb_get_atom_name_name(atom_name.get()),
                        static_cast<size_t>(xcb_get_atom_name_name_length(atom_name.get())));
    display.x = it.data->x;
    display.y = it.data->y;
    display.width = it.data->width;
    display.height = it.data->height;
    display.is_primary = it.data->primary != 0;
    // A display left with no area is still added, which keeps each id equal to its place in the
    // list.
    cut_to_screen(display, geometry->width, geometry->height);
    displays.push_back(std::move(display));
    ++index;
  }
  return displays;
}

}  // namespace vesk
