#include "app/src/host/capture_encode.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <thread>

#include "app/src/host/rate_control.h"
#include "base/log.h"

namespace vesk {

bool KeyframeGate::take(bool requested, Clock::time_point now) {
  pending_ = pending_ || requested;
  if (!pending_ || now - last_forced_ <= FORCED_KEYFRAME_INTERVAL) return false;
  pending_ = false;
  last_forced_ = now;
  return true;
}

std::optional<CursorPos> cursor_fraction(PointerPosition pointer, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  const float x = static_cast<float>(pointer.x) / static_cast<float>(width);
  const float y = static_cast<float>(pointer.y) / static_cast<float>(height);
  const auto inside = [](float f) { return f >= 0.0f && f <= 1.0f; };
  if (!inside(x) || !inside(y)) return std::nullopt;
  return CursorPos{x, y};
}

namespace {

std::vector<std::uint8_t> join_packets(std::vector<std::vector<std::uint8_t>>& packets) {
  if (packets.size() == 1) return std::move(packets.front());
  std::size_t total = 0;
  for (const auto& p : packets) total += p.size();
  std::vector<std::uint8_t> joined;
  joined.reserve(total);
  for (const auto& p : packets) joined.insert(joined.end(), p.begin(), p.end());
  return joined;
}

}  // namespace

void capture_encode_thread(Sender<EncodedFrame> frames, CaptureShared shared, HostMedia media) {
  using Clock = std::chrono::steady_clock;
  auto source = media.make_screen_source();
  if (!source) {
    log::net().warn("X11 yakalayıcı kurulamadı: {}", source.error().message());
    return;
  }
  KeyframeGate keyframes(Clock::now());
  std::uint32_t applied_rate = INITIAL_BITRATE;
  std::unique_ptr<H264Encoder> encoder;
  std::uint32_t encoder_width = 0;
  std::uint32_t encoder_height = 0;
  // The capturer hands out changed images only: on a still screen a
  // requested keyframe is made from the last one.
  std::optional<CapturedFrame> last_image;
  // The session's first picture goes before anything is known of the path:
  // made for a modest rate it reaches a slow link soon. A moment later, or
  // at the first keyframe asked for, the screen is made again at the target
  // by a fresh encoder: one that has spent a small budget keeps making its
  // keyframes small, a still screen would keep the blurred picture, and rate
  // control would never see whether the path carries the target.
  constexpr auto NEVER = Clock::time_point::max();
  Clock::time_point refresh_at = NEVER;

  while (!shared.session_stop->load()) {
    const auto t0 = Clock::now();
    auto captured = (*source)->capture(CAPTURE_TIMEOUT_MS);
    if (!captured) {
      log::net().warn("kare yakalanamadı: {}", captured.error().message());
      return;
    }
    const bool fresh = captured->has_value();
    if (fresh) {
      last_image = std::move(**captured);
      // Input follows the capturer onto whatever rectangle it settled on,
      // also after a display change.
      if (last_image->origin) {
        const MonitorArea area{DesktopPoint{last_image->origin->x, last_image->origin->y}, last_image->width,
                               last_image->height};
        if (shared.input_area->get() != area) {
          shared.input_area->set(area);
          if (shared.announce_layout) shared.announce_layout();
        }
      }
    }
    const bool still_keyframe =
        !fresh && encoder && last_image &&
        keyframes.take(shared.keyframe_requested->exchange(false), Clock::now());
    const bool refresh_due = encoder && last_image && Clock::now() >= refresh_at;
    if (fresh || still_keyframe || refresh_due) {
      CapturedFrame& image = *last_image;
      const std::uint32_t target = shared.bitrate_target->load();
      const bool forced =
          still_keyframe || (fresh && keyframes.take(shared.keyframe_requested->exchange(false), Clock::now()));
      const bool refresh = refresh_at != NEVER && (refresh_due || forced);
      // A display mode change brings images of another size: a new encoder
      // for that size, whose first picture is a keyframe anyway.
      if (!encoder || image.width != encoder_width || image.height != encoder_height || refresh) {
        applied_rate = encoder_width == 0 ? std::min(target, FIRST_PICTURE_BITRATE) : target;
        encoder.reset();
        auto made = media.make_encoder(image.width, image.height, ENCODER_FPS, applied_rate);
        if (!made) {
          log::net().warn("H.264 kodlayıcı kurulamadı: {}", made.error().message());
          return;
        }
        encoder = std::move(made).value();
        encoder_width = image.width;
        encoder_height = image.height;
        refresh_at = applied_rate < target ? Clock::now() + FIRST_PICTURE_REFRESH : NEVER;
      } else {
        if (target != applied_rate) {
          (void)encoder->set_bitrate(target);
          applied_rate = target;
        }
        if (forced) (void)encoder->force_keyframe();
      }
      auto packets = encoder->encode(image.bgra);
      if (!packets) {
        log::net().warn("H.264 kodlama hatası: {}", packets.error().message());
        return;
      }
      if (packets->empty()) continue;

      EncodedFrame frame{join_packets(*packets), image.width, image.height, std::nullopt};
      // The capturer reads the pointer with the image, relative to the
      // captured monitor, as the picture shows it.
      if (image.cursor)
        frame.cursor = cursor_fraction(*image.cursor, encoder_width, encoder_height);
      if (!frames.blocking_send(std::move(frame))) return;
    }
    const auto elapsed = Clock::now() - t0;
    if (elapsed < FRAME_INTERVAL) std::this_thread::sleep_for(FRAME_INTERVAL - elapsed);
  }
}

}  // namespace vesk
