// Desktop duplication on X11: RandR names the outputs and reports display
// changes, Damage tells when the desktop changed, MIT-SHM reads it.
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
#include <memory>
#include <string>

#include "hwvideo/src/capture/desktop_duplication.h"
#include "hwvideo/src/capture/x11_connection.h"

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

Result<Rect> root_geometry(const X11Connection& conn) {
  auto geometry = wait_reply(xcb_get_geometry_reply, conn.get(), xcb_get_geometry(conn.get(), conn.root()));
  if (!geometry) return std::move(geometry).error();
  return Rect{0, 0, (*geometry)->width, (*geometry)->height};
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
  for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem > 0 && visual == nullptr; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen.root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  const bool bgrx = bits_per_pixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                    visual != nullptr && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                    visual->blue_mask == 0xff;
  if (!bgrx) {
    return Error("unsupported pixel format (depth " + std::to_string(screen.root_depth) + ", " +
                 std::to_string(bits_per_pixel) + " bits per pixel)");
  }
  return ok_status();
}

class X11DesktopResource final : public DesktopResource {
 public:
  explicit X11DesktopResource(Rect area) : area_(area) {}
  uint32_t width() const override { return area_.width; }
  uint32_t height() const override { return area_.height; }
  const Rect& area() const { return area_; }

 private:
  Rect area_;
};

// A shared-memory segment the server writes images into.
class ShmImage final : public StagingTexture {
 public:
  static Result<std::unique_ptr<ShmImage>> create(std::shared_ptr<const X11Connection> conn, uint32_t width,
                                                  uint32_t height) {
    const size_t size = size_t{width} * height * 4;
    if (size == 0) return Error("empty image size");
    int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return Error(errno_text("shmget"));
    void* addr = ::shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      Error error(errno_text("shmat"));
      ::shmctl(id, IPC_RMID, nullptr);
      return error;
    }
    std::unique_ptr<ShmImage> image(new ShmImage(std::move(conn), static_cast<uint8_t*>(addr), width, height));
    xcb_connection_t* c = image->conn_->get();
    image->segment_ = xcb_generate_id(c);
    Status attached = check_request(c, xcb_shm_attach_checked(c, image->segment_, static_cast<uint32_t>(id), 0));
    // The segment goes away with its last detach, the server's included.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
      image->segment_ = 0;
      return std::move(attached).error().context("MIT-SHM attach");
    }
    return image;
  }

  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() override {
    if (segment_ != 0) {
      xcb_shm_detach(conn_->get(), segment_);
      xcb_flush(conn_->get());
    }
    ::shmdt(data_);
  }

  uint8_t* data() const { return data_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  xcb_shm_seg_t segment() const { return segment_; }

 private:
  ShmImage(std::shared_ptr<const X11Connection> conn, uint8_t* data, uint32_t width, uint32_t height)
      : conn_(std::move(conn)), data_(data), width_(width), height_(height) {}

  std::shared_ptr<const X11Connection> conn_;
  uint8_t* data_;
  uint32_t width_;
  uint32_t height_;
  xcb_shm_seg_t segment_ = 0;
};

// Watches one output on a connection of its own, so its events and server
// resources go with it.
class X11Duplication final : public OutputDuplication {
 public:
  static Result<std::unique_ptr<X11Duplication>> create(const std::string& display_name, Rect area) {
    VESK_TRY_ASSIGN(X11Connection conn, X11Connection::open(display_name));
    xcb_connection_t* c = conn.get();
    // Damage needs both version handshakes before its first request.
    auto damage_version = xcb_damage_query_version(c, 1, 1);
    auto xfixes_version = xcb_xfixes_query_version(c, 5, 0);
    auto randr_version = xcb_randr_query_version(c, 1, 5);
    const xcb_query_extension_reply_t* damage_ext = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* randr_ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (damage_ext == nullptr || !damage_ext->present) return Error("DAMAGE extension missing");
    if (randr_ext == nullptr || !randr_ext->present) return Error("RANDR extension missing");
    auto damage_reply = wait_reply(xcb_damage_query_version_reply, c, damage_version);
    if (!damage_reply) return std::move(damage_reply).error().context("DAMAGE version");
    auto xfixes_reply = wait_reply(xcb_xfixes_query_version_reply, c, xfixes_version);
    if (!xfixes_reply) return std::move(xfixes_reply).error().context("XFIXES version");
    if ((*xfixes_reply)->major_version < 2) return Error("XFIXES 2 or newer needed for regions");
    auto randr_reply = wait_reply(xcb_randr_query_version_reply, c, randr_version);
    if (!randr_reply) return std::move(randr_reply).error().context("RANDR version");

    std::unique_ptr<X11Duplication> dup(new X11Duplication(std::move(conn), area));
    dup->damage_event_ = static_cast<uint8_t>(damage_ext->first_event + XCB_DAMAGE_NOTIFY);
    dup->screen_change_event_ = static_cast<uint8_t>(randr_ext->first_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY);
    dup->randr_notify_event_ = static_cast<uint8_t>(randr_ext->first_event + XCB_RANDR_NOTIFY);

    const xcb_window_t root = dup->conn_.root();
    dup->region_ = xcb_generate_id(c);
    VESK_TRY(check_request(c, xcb_xfixes_create_region_checked(c, dup->region_, 0, nullptr)));
    VESK_TRY(check_request(c, xcb_randr_select_input_checked(c, root,
                                                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE)));
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    VESK_TRY(check_request(
        c, xcb_damage_create_checked(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)));
    dup->damage_ = damage;
    return dup;
  }

  Result<AcquiredFrame> acquire_next_frame(uint32_t timeout_ms) override {
    if (frame_held_) return Error("the previous frame was not released");
    if (lost_) return access_lost();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    xcb_connection_t* c = conn_.get();
    for (;;) {
      while (XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == 0) return x11_error(reinterpret_cast<xcb_generic_error_t*>(event.release()));
        if (type == screen_change_event_ || type == randr_notify_event_) {
          lost_ = true;
          return access_lost();
        }
        if (type == damage_event_) damaged_ = true;
      }
      VESK_TRY(conn_.check());

      if (damaged_ || !first_image_taken_) {
        VESK_TRY_ASSIGN(bool changed, take_damage());
        if (changed || !first_image_taken_) {
          first_image_taken_ = true;
          return acquired();
        }
      }

      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return AcquiredFrame{};
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left_ms)) < 0 && errno != EINTR) return Error(errno_text("poll"));
    }
  }

  void release_frame() override { frame_held_ = false; }

 private:
  X11Duplication(X11Connection conn, Rect area) : conn_(std::move(conn)), area_(area) {}

  // Clears the damage collected so far; true when some of it touches the
  // output. Damage after this point raises a new event.
  Result<bool> take_damage() {
    xcb_connection_t* c = conn_.get();
    damaged_ = false;
    xcb_damage_subtract(c, damage_, XCB_NONE, region_);
    VESK_TRY_ASSIGN(auto region, wait_reply(xcb_xfixes_fetch_region_reply, c, xcb_xfixes_fetch_region(c, region_)));
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
    return std::any_of(rects, rects + count, [&](const xcb_rectangle_t& r) { return intersects(area_, r); });
  }

  static AcquiredFrame access_lost() {
    AcquiredFrame lost;
    lost.status = AcquireStatus::AccessLost;
    return lost;
  }

  AcquiredFrame acquired() {
    AcquiredFrame frame;
    frame.status = AcquireStatus::Acquired;
    frame.info.last_present_time =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (frame.info.last_present_time == 0) frame.info.last_present_time = 1;
    xcb_connection_t* c = conn_.get();
    auto pointer = wait_reply(xcb_query_pointer_reply, c, xcb_query_pointer(c, conn_.root()));
    if (pointer && (*pointer)->same_screen) {
      frame.info.pointer = PointerPosition{(*pointer)->root_x - area_.x, (*pointer)->root_y - area_.y};
    }
    frame.resource = std::make_unique<X11DesktopResource>(area_);
    frame_held_ = true;
    return frame;
  }

  X11Connection conn_;
  Rect area_;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  uint8_t damage_event_ = 0;
  uint8_t screen_change_event_ = 0;
  uint8_t randr_notify_event_ = 0;
  bool damaged_ = false;
  // A new duplication hands out the current desktop first.
  bool first_image_taken_ = false;
  bool frame_held_ = false;
  // A reconfigured display stays lost for this duplication.
  bool lost_ = false;
};

class X11Output final : public DisplayOutput {
 public:
  X11Output(std::string display_name, Rect area) : display_name_(std::move(display_name)), area_(area) {}

  Result<std::unique_ptr<OutputDuplication>> duplicate_output(GraphicsDevice& device) override;

 private:
  std::string display_name_;
  Rect area_;
};

// The screen of the display; its outputs are the monitors RandR lists.
class X11Adapter final : public GraphicsAdapter {
 public:
  explicit X11Adapter(std::shared_ptr<const X11Connection> conn) : conn_(std::move(conn)) {}

  Result<std::unique_ptr<DisplayOutput>> enum_outputs(uint32_t index) override {
    xcb_connection_t* c = conn_->get();
    VESK_TRY_ASSIGN(Rect screen, root_geometry(*conn_));
    VESK_TRY_ASSIGN(auto monitors,
                    wait_reply(xcb_randr_get_monitors_reply, c, xcb_randr_get_monitors(c, conn_->root(), 1)));
    Rect area = screen;
    if (monitors->nMonitors > 0) {
      if (index >= monitors->nMonitors) return Error("no output " + std::to_string(index));
      auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get());
      for (uint32_t i = 0; i < index; ++i) xcb_randr_monitor_info_next(&it);
      area = Rect{it.data->x, it.data->y, it.data->width, it.data->height};
    } else if (index != 0) {
      return Error("no output " + std::to_string(index));
    }
    // A monitor may reach beyond the screen; only the screen can be read.
    const int64_t x1 = std::max<int64_t>(area.x, 0), y1 = std::max<int64_t>(area.y, 0);
    const int64_t x2 = std::min<int64_t>(int64_t{area.x} + area.width, screen.width);
    const int64_t y2 = std::min<int64_t>(int64_t{area.y} + area.height, screen.height);
    if (x2 <= x1 || y2 <= y1) return Error("output " + std::to_string(index) + " lies outside the screen");
    area = Rect{static_cast<int32_t>(x1), static_cast<int32_t>(y1), static_cast<uint32_t>(x2 - x1),
                static_cast<uint32_t>(y2 - y1)};
    return std::unique_ptr<DisplayOutput>(std::make_unique<X11Output>(conn_->display_name(), area));
  }

 private:
  std::shared_ptr<const X11Connection> conn_;
};

class X11GraphicsDevice final : public GraphicsDevice {
 public:
  explicit X11GraphicsDevice(std::shared_ptr<const X11Connection> conn) : conn_(std::move(conn)) {}

  const X11Connection& connection() const { return *conn_; }

  Result<std::unique_ptr<GraphicsAdapter>> adapter() override {
    VESK_TRY(conn_->check());
    return std::unique_ptr<GraphicsAdapter>(std::make_unique<X11Adapter>(conn_));
  }

  Result<std::unique_ptr<StagingTexture>> create_staging_texture(uint32_t width, uint32_t height) override {
    VESK_TRY_ASSIGN(auto image, ShmImage::create(conn_, width, height));
    return std::unique_ptr<StagingTexture>(std::move(image));
  }

  Status copy_resource(const DesktopResource& source, StagingTexture& target) override {
    const auto* desktop = dynamic_cast<const X11DesktopResource*>(&source);
    auto* image = dynamic_cast<ShmImage*>(&target);
    if (desktop == nullptr || image == nullptr) return Error("resource of another device");
    const Rect& area = desktop->area();
    if (area.width != image->width() || area.height != image->height()) return Error("image sizes differ");
    xcb_connection_t* c = conn_->get();
    xcb_generic_error_t* error = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, conn_->root(), static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                          static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, image->segment(), 0),
        &error));
    if (reply) return ok_status();
    if (error == nullptr) return conn_->check();
    if (error->error_code == XCB_MATCH) {
      // The screen shrank after the frame was acquired: the image keeps its
      // previous content and the duplication reports the change next time.
      std::free(error);
      return ok_status();
    }
    return x11_error(error);
  }

  Result<MappedTexture> map(StagingTexture& texture) override {
    auto* image = dynamic_cast<ShmImage*>(&texture);
    if (image == nullptr) return Error("texture of another device");
    return MappedTexture{image->data(), image->width() * 4};
  }

  void unmap(StagingTexture&) override {}

 private:
  std::shared_ptr<const X11Connection> conn_;
};

Result<std::unique_ptr<OutputDuplication>> X11Output::duplicate_output(GraphicsDevice& device) {
  auto* x11_device = dynamic_cast<X11GraphicsDevice*>(&device);
  if (x11_device == nullptr) return Error("device of another display system");
  VESK_TRY(check_pixel_format(x11_device->connection()));
  VESK_TRY_ASSIGN(auto dup, X11Duplication::create(display_name_, area_));
  return std::unique_ptr<OutputDuplication>(std::move(dup));
}

}  // namespace

Result<std::unique_ptr<GraphicsDevice>> create_graphics_device() {
  VESK_TRY_ASSIGN(X11Connection conn, X11Connection::open());
  xcb_connection_t* c = conn.get();
  auto shm_cookie = xcb_shm_query_version(c);
  auto randr_cookie = xcb_randr_query_version(c, 1, 5);
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (shm == nullptr || !shm->present) return Error("MIT-SHM extension missing");
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || !randr->present) return Error("RANDR extension missing");
  VESK_TRY(wait_reply(xcb_shm_query_version_reply, c, shm_cookie));
  VESK_TRY_ASSIGN(auto randr_version, wait_reply(xcb_randr_query_version_reply, c, randr_cookie));
  if (randr_version->major_version < 1 || (randr_version->major_version == 1 && randr_version->minor_version < 5)) {
    return Error("RANDR 1.5 or newer needed for monitors");
  }
  return std::unique_ptr<GraphicsDevice>(
      std::make_unique<X11GraphicsDevice>(std::make_shared<const X11Connection>(std::move(conn))));
}

}  // namespace vesk
