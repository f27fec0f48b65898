/*
 * Wraps the host's capturer and encoder and the viewer's decoder so that each forwards its calls
 * and reports to one shared probe. A capture stores its time, the next encode files that time
 * under a digest of its output, and a decode that yields a picture looks the digest up and turns
 * the time into an age. Both media sets must therefore be given the same probe, whose state sits
 * behind one mutex. The percentile function then sums up the collected ages for a stretch of time.
 */
#include "tests/app/picture_age.h"

#include <algorithm>

#include "app/src/protocol/video_datagram.h"

namespace vesk::test {
namespace {

class TimedScreen final : public DesktopCapturer {
 public:
  TimedScreen(std::unique_ptr<DesktopCapturer> inner, std::shared_ptr<PictureAgeProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  Result<std::optional<CapturedFrame>> capture(std::uint32_t timeout_ms) override {
    auto got = inner_->capture(timeout_ms);
    // The time is read after the inner call returns, so waiting for an image does not count as
    // age. A timeout or error leaves the previous time in place.
    if (got && got->has_value()) probe_->captured(PictureAgeProbe::Clock::now());
    return got;
  }

 private:
  std::unique_ptr<DesktopCapturer> inner_;
  std::shared_ptr<PictureAgeProbe> probe_;
};

class TimedEncoder final : public H264Encoder {
 public:
  TimedEncoder(std::unique_ptr<H264Encoder> inner, std::shared_ptr<PictureAgeProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  Status set_bitrate(std::uint32_t bitrate) override {
    // Noted before the inner encoder answers, so a rate it refuses is listed too.
    probe_->bitrate_set(bitrate);
    return inner_->set_bitrate(bitrate);
  }
  Status force_keyframe() override { return inner_->force_keyframe(); }
  Result<std::vector<std::vector<std::uint8_t>>> encode(
      std::span<const std::uint8_t> bgra) override {
    auto packets = inner_->encode(bgra);
    if (packets && !packets->empty()) {
      // One image may come out as several packets. They are joined because the decoder side
      // digests the whole access unit, and digests of single packets would not match it.
      std::vector<std::uint8_t> joined;
      for (const auto& p : *packets) joined.insert(joined.end(), p.begin(), p.end());
      probe_->encoded(bytes_digest(joined), joined.size(), contains_keyframe(joined));
    }
    return packets;
  }

 private:
  std::unique_ptr<H264Encoder> inner_;
  std::shared_ptr<PictureAgeProbe> probe_;
};

class TimedDecoder final : public H264Decoder {
 public:
  TimedDecoder(std::unique_ptr<H264Decoder> inner, std::shared_ptr<PictureAgeProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) override {
    auto pictures = inner_->decode(access_unit);
    if (pictures && !pictures->empty())
      probe_->decoded(bytes_digest(access_unit), contains_keyframe(access_unit));
    return pictures;
  }

 private:
  std::unique_ptr<H264Decoder> inner_;
  std::shared_ptr<PictureAgeProbe> probe_;
};

}  // namespace

std::uint64_t bytes_digest(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

void PictureAgeProbe::captured(Clock::time_point at) {
  std::lock_guard lock(mutex_);
  last_capture_ = at;
}

void PictureAgeProbe::encoded(std::uint64_t digest, std::size_t bytes, bool keyframe) {
  std::lock_guard lock(mutex_);
  // Output identical to an earlier, still pending one replaces its time, so the match is dated
  // from the newer capture.
  pending_[digest] = last_capture_;
  encodes_.push_back({last_capture_, bytes, keyframe});
}

void PictureAgeProbe::bitrate_set(std::uint32_t bitrate) {
  std::lock_guard lock(mutex_);
  rates_.push_back({Clock::now(), bitrate});
}

void PictureAgeProbe::decoded(std::uint64_t digest, bool keyframe) {
  // Read before taking the lock, so waiting for the mutex adds nothing to the age.
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = pending_.find(digest);
  // Bytes not pending are skipped, which includes a second decode of a unit already matched and
  // erased.
  if (it == pending_.end()) return;
  pictures_.push_back({now, now - it->second, keyframe});
  pending_.erase(it);
}

std::vector<PictureAgeProbe::Picture> PictureAgeProbe::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

std::vector<PictureAgeProbe::RateChange> PictureAgeProbe::rates() const {
  std::lock_guard lock(mutex_);
  return rates_;
}

std::vector<PictureAgeProbe::Encoded> PictureAgeProbe::encodes() const {
  std::lock_guard lock(mutex_);
  return encodes_;
}

HostMedia aged_host_media(HostMedia base, std::shared_ptr<PictureAgeProbe> probe) {
  // The original factory is copied out first, since the new lambda replaces the member and must
  // still reach it.
  auto screen = base.make_screen_source;
  base.make_screen_source = [screen, probe]() -> Result<std::unique_ptr<DesktopCapturer>> {
    VESK_TRY_ASSIGN(auto inner, screen());
    return std::unique_ptr<DesktopCapturer>(std::make_unique<TimedScreen>(std::move(inner), probe));
  };
  auto encoder = base.make_encoder;
  base.make_encoder = [encoder, probe](
                          std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                          std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    VESK_TRY_ASSIGN(auto inner, encoder(w, h, fps, bitrate));
    // The starting rate goes in at creation, as it does not pass through set_bitrate.
    probe->bitrate_set(bitrate);
    return std::unique_ptr<H264Encoder>(std::make_unique<TimedEncoder>(std::move(inner), probe));
  };
  return base;
}

ViewerMedia aged_viewer_media(ViewerMedia base, std::shared_ptr<PictureAgeProbe> probe) {
  auto make = base.make_decoder;
  base.make_decoder = [make, probe](std::uint32_t w,
                                    std::uint32_t h) -> Result<std::unique_ptr<H264Decoder>> {
    VESK_TRY_ASSIGN(auto inner, make(w, h));
    return std::unique_ptr<H264Decoder>(std::make_unique<TimedDecoder>(std::move(inner), probe));
  };
  return base;
}

std::chrono::milliseconds age_percentile(const std::vector<PictureAgeProbe::Picture>& pictures,
                                         PictureAgeProbe::Clock::time_point from,
                                         PictureAgeProbe::Clock::time_point to, int percentile) {
  std::vector<PictureAgeProbe::Clock::duration> ages;
  for (const auto& p : pictures) {
    if (p.decoded >= from && p.decoded <= to) ages.push_back(p.age);
  }
  // With no pictures in the window the age is the largest possible, so a check for an upper limit
  // fails instead of passing on no data.
  if (ages.empty()) return std::chrono::milliseconds::max();
  std::sort(ages.begin(), ages.end());
  // Five ages at percentile 50 give index 2, the median; at 100 the index would be 5, one past the
  // end, and is held at 4.
  const std::size_t at =
      std::min(ages.size() - 1, ages.size() * static_cast<std::size_t>(percentile) / 100);
  return std::chrono::duration_cast<std::chrono::milliseconds>(ages[at]);
}

}  // namespace vesk::test
