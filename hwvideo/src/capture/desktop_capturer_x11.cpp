// Desktop capture on X11: RandR names the monitors and reports display
// changes, Damage and XFixes tell when the desktop changed, MIT-SHM reads it.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <memory>
#include <string>
#include <utility>

#include "hwvideo/src/capture/desktop_capturer.h"
#include "hwvideo/src/capture/x11_connection.h"
#include "hwvideo/src/monitors/monitor_list.h"

namespace vesk {
namespace {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

bool intersects(const Rect& a, const xcb_rectangle_t& b) {
  const int64_t ax2 = int64_t{a.x} + a.width, ay2 = int64_t{a.y} + a.height;
  const int64_t bx2 = int64_t{b.x} + b.width, by2 = int64_t{b.y} + b.height;
  return b.x < ax2 && a.x < bx2 && b.y < ay2 && a.y < by2;
}

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The extensions the capturer needs, in the versions it uses. Damage needs
// both version handshakes before its first request.
Status check_extensions(xcb_connection_t* c) {
  auto shm_version = xcb_shm_query_version(c);
  auto damage_version = xcb_damage_query_version(c, 1, 1);
  auto xfixes_version = xcb_xfixes_query_version(c, 5, 0);
  auto randr_version = xcb_randr_query_version(c, 1, 5);
  const std::pair<xcb_extension_t*, const char*> needed[] = {{&xcb_shm_id, "MIT-SHM"},
                                                             {&xcb_damage_id, "DAMAGE"},
                                                             {&xcb_xfixes_id, "XFIXES"},
                                                             {&xcb_randr_id, "RANDR"}};
  for (const auto& [ext, name] : needed) {
    const xcb_query_extension_reply_t* reply = xcb_get_extension_data(c, ext);
    if (reply == nullptr || !reply->present) return Error(std::string(name) + " extension missing");
  }
  VESK_TRY(
      wait_reply(xcb_shm_query_version_reply, c, shm_version).context("xcb_shm_query_version"));
  VESK_TRY(wait_reply(xcb_damage_query_version_reply, c, damage_version)
               .context("xcb_damage_query_version"));
  VESK_TRY_ASSIGN(auto xfixes, wait_reply(xcb_xfixes_query_version_reply, c, xfixes_version)
                                   .context("xcb_xfixes_query_version"));
  if (xfixes->major_version < 2) return Error("XFIXES 2 or newer needed for regions");
  VESK_TRY_ASSIGN(auto randr, wait_reply(xcb_randr_query_version_reply, c, randr_version)
                                  .context("xcb_randr_query_version"));
  if (randr->major_version < 1 || (randr->major_version == 1 && randr->minor_version < 5)) {
    return Error("RANDR 1.5 or newer needed for monitors");
  }
  return ok_status();
}

// 32-bit little-endian B, G, R, X pixels are what the capturer copies.
Status check_pixel_format(const X11Connection& conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  const xcb_screen_t& screen = conn.screen();
  uint8_t bits_per_pixel = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == screen.root_depth) bits_per_pixel = it.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0 && visual == nullptr;
       xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen.root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  const bool bgrx = bits_per_pixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                    visual != nullptr && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0xff00 && visual->blue_mask == 0xff;
  if (!bgrx) {
    return Error("unsupported pixel format (depth " + std::to_string(screen.root_depth) + ", " +
                 std::to_string(bits_per_pixel) + " bits per pixel)");
  }
  return ok_status();
}

// The monitor the host shares (see shared_monitor), or the whole screen
// when RandR lists none.
Result<Rect> shared_monitor_area(const X11Connection& conn) {
  VESK_TRY_ASSIGN(auto displays, enumerate_displays(conn));
  if (displays.empty()) {
    xcb_connection_t* c = conn.get();
    VESK_TRY_ASSIGN(auto geometry, wait_reply(xcb_get_geometry_reply, c, xcb_get_geometry(c, conn.root()))
                                       .context("xcb_get_geometry"));
    return Rect{0, 0, geometry->width, geometry->height};
  }
  const auto shared = shared_monitor(to_desktop_monitors(displays));
  if (!shared) return Error("no monitor lies on the screen");
  return Rect{shared->x, shared->y, shared->info.width, shared->info.height};
}

// Copies width × 4 bytes per row and sets every pixel's fourth byte to 255:
// the display's fourth byte is padding, not alpha.
void copy_opaque(const uint8_t* src, size_t pixels, uint8_t* dst) {
  size_t i = 0;
#ifdef __SSE2__
  // x86 is little-endian: byte 3 of each pixel is the top byte of its word.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; i + 4 <= pixels; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(px, alpha));
  }
#endif
  for (; i < pixels; ++i) {
    std::memcpy(dst + i * 4, src + i * 4, 3);
    dst[i * 4 + 3] = 255;
  }
}

// A System V shared-memory segment the server writes images into, attached
// on one connection (which must outlive it).
class ShmImage {
 public:
  static Result<std::unique_ptr<ShmImage>> create(xcb_connection_t* c, uint32_t width,
                                                  uint32_t height) {
    const size_t size = size_t{width} * height * 4;
    if (size == 0) return Error("empty image size");
    const int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return Error(errno_text("shmget"));
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      Error error(errno_text("shmat"));
      ::shmctl(id, IPC_RMID, nullptr);
      return error;
    }
    std::unique_ptr<ShmImage> image(new ShmImage(c, static_cast<uint8_t*>(addr), width, height));
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    Status attached =
        check_request(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(id), 0));
    // The segment goes away with its last detach, the server's included.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) return std::move(attached).error().context("xcb_shm_attach");
    image->segment_ = segment;
    return image;
  }

  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (segment_ != 0) {
      xcb_shm_detach(conn_, segment_);
      xcb_flush(conn_);
    }
    ::shmdt(data_);
  }

  const uint8_t* data() const { return data_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  xcb_shm_seg_t segment() const { return segment_; }

 private:
  ShmImage(xcb_connection_t* conn, uint8_t* data, uint32_t width, uint32_t height)
      : conn_(conn), data_(data), width_(width), height_(height) {}

  xcb_connection_t* conn_;
  uint8_t* data_;
  uint32_t width_;
  uint32_t height_;
  xcb_shm_seg_t segment_ = 0;
};

// Everything that belongs to one display configuration, on a connection of
// its own, so that a reconfiguration drops its pending events and server
// resources with it.
class ScreenWatch {
 public:
  enum class Change { Damaged, Timeout, Reconfigured };

  static Result<std::unique_ptr<ScreenWatch>> open(const std::string& display_name) {
    VESK_TRY_ASSIGN(X11Connection conn, X11Connection::open(display_name));
    xcb_connection_t* c = conn.get();
    VESK_TRY(check_extensions(c));
    VESK_TRY(check_pixel_format(conn));
    VESK_TRY_ASSIGN(Rect area, shared_monitor_area(conn));

    std::unique_ptr<ScreenWatch> watch(new ScreenWatch(std::move(conn), area));
    watch->damage_event_ =
        xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
    const uint8_t randr_first = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
    watch->screen_change_event_ = randr_first + XCB_RANDR_SCREEN_CHANGE_NOTIFY;
    watch->randr_notify_event_ = randr_first + XCB_RANDR_NOTIFY;

    const xcb_window_t root = watch->conn_.root();
    const xcb_xfixes_region_t region = xcb_generate_id(c);
    VESK_TRY(check_request(c, xcb_xfixes_create_region_checked(c, region, 0, nullptr))
                 .context("xcb_xfixes_create_region"));
    watch->region_ = region;
    VESK_TRY(
        check_request(c, xcb_randr_select_input_checked(c, root,
                                                        XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                            XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                            XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE))
            .context("xcb_randr_select_input"));
    // Monitors set by a client (xrandr --setmonitor) are announced only with
    // the root window's ConfigureNotify.
    const uint32_t root_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    VESK_TRY(check_request(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &root_events))
                 .context("xcb_change_window_attributes"));
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    VESK_TRY(check_request(
                 c, xcb_damage_create_checked(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))
                 .context("xcb_damage_create"));
    watch->damage_ = damage;
    return watch;
  }

  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;
  // The server frees the damage and region objects with the connection.
  ~ScreenWatch() = default;

  const std::string& display_name() const { return conn_.display_name(); }

  // Waits at most timeout_ms for damage on the monitor. A new watch reports
  // the current desktop as damaged once.
  Result<Change> wait(uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    xcb_connection_t* c = conn_.get();
    for (;;) {
      while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
          return x11_error(reinterpret_cast<xcb_generic_error_t*>(event.release()))
              .context("X event");
        }
        if (type == screen_change_event_ || type == randr_notify_event_ || type == XCB_CONFIGURE_NOTIFY)
          return Change::Reconfigured;
        if (type == damage_event_) damaged_ = true;
      }
      VESK_TRY(conn_.check());

      if (damaged_ || !first_image_taken_) {
        VESK_TRY_ASSIGN(bool on_monitor, take_damage());
        if (on_monitor || !first_image_taken_) {
          first_image_taken_ = true;
          return Change::Damaged;
        }
      }

      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Change::Timeout;
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left_ms)) < 0 && errno != EINTR)
        return Error(errno_text("poll"));
    }
  }

  // The monitor's current image and the pointer position.
  Result<CapturedFrame> read() {
    xcb_connection_t* c = conn_.get();
    if (!image_) {
      VESK_TRY_ASSIGN(image_, ShmImage::create(c, area_.width, area_.height));
    }
    // Both requests go out before either reply is awaited: one round trip.
    const auto pointer_cookie = xcb_query_pointer(c, conn_.root());
    const auto image_cookie = xcb_shm_get_image(
        c, conn_.root(), static_cast<int16_t>(area_.x), static_cast<int16_t>(area_.y),
        static_cast<uint16_t>(area_.width), static_cast<uint16_t>(area_.height), ~0u,
        XCB_IMAGE_FORMAT_Z_PIXMAP, image_->segment(), 0);
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, image_cookie, &error));
    auto pointer = wait_reply(xcb_query_pointer_reply, c, pointer_cookie);
    if (!reply) {
      // No reply and no error: the connection broke.
      if (error == nullptr) return Error("X connection lost").context("xcb_shm_get_image");
      if (error->error_code != XCB_MATCH) return x11_error(error).context("xcb_shm_get_image");
      // The screen shrank after the damage was seen: the image keeps its
      // previous content and the next wait reports the reconfiguration.
      std::free(error);
    }

    CapturedFrame frame;
    frame.width = area_.width;
    frame.height = area_.height;
    frame.origin = DesktopOrigin{area_.x, area_.y};
    frame.bgra.resize(size_t{area_.width} * area_.height * 4);
    copy_opaque(image_->data(), size_t{area_.width} * area_.height, frame.bgra.data());
    if (pointer && (*pointer)->same_screen) {
      frame.cursor = PointerPosition{(*pointer)->root_x - area_.x, (*pointer)->root_y - area_.y};
    }
    return frame;
  }

 private:
  ScreenWatch(X11Connection conn, Rect area) : conn_(std::move(conn)), area_(area) {}

  // Clears the damage collected so far; true when some of it touches the
  // monitor. Damage after this point raises a new event.
  Result<bool> take_damage() {
    xcb_connection_t* c = conn_.get();
    damaged_ = false;
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    VESK_TRY_ASSIGN(auto region, wait_reply(xcb_xfixes_fetch_region_reply, c,
                                            xcb_xfixes_fetch_region(c, region_))
                                     .context("xcb_xfixes_fetch_region"));
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    return std::any_of(rects, rects + count,
                       [&](const xcb_rectangle_t& r) { return intersects(area_, r); });
  }

  // Declared first: the shared-memory image detaches on it.
  X11Connection conn_;
  Rect area_;
  std::unique_ptr<ShmImage> image_;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  uint8_t damage_event_ = 0;
  uint8_t screen_change_event_ = 0;
  uint8_t randr_notify_event_ = 0;
  bool damaged_ = false;
  bool first_image_taken_ = false;
};

class X11DesktopCapturer final : public DesktopCapturer {
 public:
  explicit X11DesktopCapturer(std::unique_ptr<ScreenWatch> watch) : watch_(std::move(watch)) {}

  Result<std::optional<CapturedFrame>> capture(uint32_t timeout_ms) override {
    VESK_TRY_ASSIGN(ScreenWatch::Change change, watch_->wait(timeout_ms));
    switch (change) {
      case ScreenWatch::Change::Timeout:
        return std::optional<CapturedFrame>();
      case ScreenWatch::Change::Reconfigured: {
        // The old watch stays when a new one cannot be made.
        auto fresh = ScreenWatch::open(watch_->display_name());
        if (!fresh) return std::move(fresh).error().context("X11 ekran yakalama yenilenemedi");
        watch_ = std::move(fresh).value();
        return std::optional<CapturedFrame>();
      }
      case ScreenWatch::Change::Damaged:
        break;
    }
    VESK_TRY_ASSIGN(CapturedFrame frame, watch_->read());
    return std::optional<CapturedFrame>(std::move(frame));
  }

 private:
  std::unique_ptr<ScreenWatch> watch_;
};

}  // namespace

Result<std::unique_ptr<DesktopCapturer>> create_desktop_capturer() {
  auto watch = ScreenWatch::open({});
  if (!watch) return std::move(watch).error().context("X11 ekran yakalama başlatılamadı");
  return std::unique_ptr<DesktopCapturer>(
      std::make_unique<X11DesktopCapturer>(std::move(watch).value()));
}

}  // namespace vesk
