#include "tests/app/picture_age.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "app/src/protocol/video_datagram.h"

namespace vesk::test {
namespace {

using Clock = PictureAges::Clock;

// user_data_unregistered SEI: start code, NAL type 6, payload type 5, 32 bytes
// (16 of UUID, 16 hex digits of the capture time), stop bit. No byte is 0, so
// no emulation prevention is needed.
constexpr std::array<std::uint8_t, 16> STAMP_UUID{'v', 'e', 's', 'k', '-', 'c', 'a', 'p',
                                                  't', 'u', 'r', 'e', '-', 'a', 'g', 'e'};
constexpr std::array<std::uint8_t, 6> STAMP_HEAD{0, 0, 1, 0x06, 0x05, 32};
constexpr std::size_t STAMP_LEN = 1 + STAMP_HEAD.size() + 16 + 16 + 1;

std::vector<std::uint8_t> stamp(Clock::time_point at) {
  std::vector<std::uint8_t> sei{0};
  sei.insert(sei.end(), STAMP_HEAD.begin(), STAMP_HEAD.end());
  sei.insert(sei.end(), STAMP_UUID.begin(), STAMP_UUID.end());
  const auto ticks = static_cast<std::uint64_t>(at.time_since_epoch().count());
  for (int shift = 60; shift >= 0; shift -= 4)
    sei.push_back("0123456789abcdef"[(ticks >> shift) & 0xf]);
  sei.push_back(0x80);
  return sei;
}

std::optional<Clock::time_point> read_stamp(std::span<const std::uint8_t> unit) {
  const std::size_t body = STAMP_HEAD.size() + STAMP_UUID.size();
  for (std::size_t i = 0; i + body + 16 <= unit.size(); ++i) {
    if (!std::equal(STAMP_HEAD.begin(), STAMP_HEAD.end(), unit.begin() + i)) continue;
    if (!std::equal(STAMP_UUID.begin(), STAMP_UUID.end(), unit.begin() + i + STAMP_HEAD.size()))
      continue;
    std::uint64_t ticks = 0;
    for (std::size_t d = 0; d < 16; ++d) {
      const char c = static_cast<char>(unit[i + body + d]);
      ticks = ticks << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return Clock::time_point(Clock::duration(static_cast<Clock::rep>(ticks)));
  }
  return std::nullopt;
}

class StampingEncoder final : public H264Encoder {
 public:
  StampingEncoder(std::unique_ptr<H264Encoder> inner, std::shared_ptr<EncoderCounts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  Status set_bitrate(std::uint32_t bitrate) override { return inner_->set_bitrate(bitrate); }
  Status force_keyframe() override {
    ++counts_->forced;
    return inner_->force_keyframe();
  }
  Result<std::vector<std::vector<std::uint8_t>>> encode(
      std::span<const std::uint8_t> bgra) override {
    const auto captured = Clock::now();
    auto packets = inner_->encode(bgra);
    if (!packets || packets->empty()) return packets;
    std::size_t bytes = 0;
    bool key = false;
    for (const auto& p : *packets) {
      bytes += p.size();
      key = key || contains_keyframe(p);
    }
    if (key) {
      ++counts_->keyframes;
      std::size_t largest = counts_->largest_keyframe.load();
      while (bytes > largest && !counts_->largest_keyframe.compare_exchange_weak(largest, bytes)) {
      }
    }
    packets->insert(packets->begin(), stamp(captured));
    return packets;
  }

 private:
  std::unique_ptr<H264Encoder> inner_;
  std::shared_ptr<EncoderCounts> counts_;
};

class AgingDecoder final : public H264Decoder {
 public:
  AgingDecoder(std::unique_ptr<H264Decoder> inner, std::shared_ptr<PictureAges> ages)
      : inner_(std::move(inner)), ages_(std::move(ages)) {}
  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit) override {
    auto pictures = inner_->decode(access_unit);
    const auto now = Clock::now();
    if (pictures && !pictures->empty()) {
      if (const auto captured =
              read_stamp(access_unit.first(std::min(access_unit.size(), 4 * STAMP_LEN)))) {
        ages_->add({now, now - *captured, access_unit.size(), contains_keyframe(access_unit)});
      }
    }
    return pictures;
  }

 private:
  std::unique_ptr<H264Decoder> inner_;
  std::shared_ptr<PictureAges> ages_;
};

class DetailedScreen final : public DesktopCapturer {
 public:
  DetailedScreen(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    background_.resize(std::size_t{width} * height * 4);
    std::uint32_t noise = 7;
    // Dark marks on light ground in 2 x 2 cells, like small text.
    for (std::uint32_t y = 0; y < height; y += 2) {
      for (std::uint32_t x = 0; x < width; x += 2) {
        noise = noise * 1664525u + 1013904223u;
        const std::uint8_t v = (noise >> 28) < 5 ? static_cast<std::uint8_t>(noise >> 20) / 4 : 235;
        for (std::uint32_t dy = 0; dy < 2 && y + dy < height; ++dy) {
          for (std::uint32_t dx = 0; dx < 2 && x + dx < width; ++dx) {
            std::uint8_t* px = &background_[(std::size_t{y + dy} * width + x + dx) * 4];
            px[0] = v;
            px[1] = static_cast<std::uint8_t>(v + (x >> 6));
            px[2] = static_cast<std::uint8_t>(v + (y >> 6));
            px[3] = 255;
          }
        }
      }
    }
  }
  Result<std::optional<CapturedFrame>> capture(std::uint32_t) override {
    CapturedFrame frame;
    frame.width = width_;
    frame.height = height_;
    frame.bgra = background_;
    // A band a sixth of the screen high that scrolls down and changes colour.
    const std::uint32_t band = height_ / 6;
    const std::uint32_t top = (turn_ * 9) % (height_ - band);
    for (std::uint32_t y = top; y < top + band; ++y) {
      for (std::uint32_t x = 0; x < width_; ++x) {
        std::uint8_t* px = &frame.bgra[(std::size_t{y} * width_ + x) * 4];
        px[0] = static_cast<std::uint8_t>((x + turn_ * 5) / 4 * 8);
        px[1] = static_cast<std::uint8_t>(y * 2 + turn_ * 3);
        px[2] = static_cast<std::uint8_t>(turn_ * 11);
      }
    }
    ++turn_;
    return std::optional<CapturedFrame>(std::move(frame));
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> background_;
  std::uint32_t turn_ = 0;
};

}  // namespace

void PictureAges::add(Picture picture) {
  std::lock_guard lock(mutex_);
  pictures_.push_back(picture);
}

std::vector<PictureAges::Picture> PictureAges::pictures() const {
  std::lock_guard lock(mutex_);
  return pictures_;
}

std::size_t PictureAges::count() const {
  std::lock_guard lock(mutex_);
  return pictures_.size();
}

std::optional<Clock::time_point> PictureAges::first_after(Clock::time_point since) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : pictures_) {
    if (p.decoded >= since) return p.decoded;
  }
  return std::nullopt;
}

Clock::duration PictureAges::longest_gap(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  Clock::time_point last = from;
  Clock::duration longest{0};
  for (const auto& p : pictures_) {
    if (p.decoded < from || p.decoded > to) continue;
    longest = std::max(longest, p.decoded - last);
    last = p.decoded;
  }
  return std::max(longest, to - last);
}

Clock::duration PictureAges::age_quantile(double q, Clock::time_point from,
                                          Clock::time_point to) const {
  std::vector<Clock::duration> ages;
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : pictures_) {
      if (p.decoded >= from && p.decoded <= to) ages.push_back(p.age);
    }
  }
  if (ages.empty()) return Clock::duration{0};
  std::sort(ages.begin(), ages.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(ages.size() - 1) + 0.5);
  return ages[std::min(at, ages.size() - 1)];
}

std::size_t PictureAges::count_between(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(pictures_.begin(), pictures_.end(),
                    [&](const Picture& p) { return p.decoded >= from && p.decoded <= to; }));
}

HostMedia stamped_host_media(HostMedia base,
                             std::function<Result<std::unique_ptr<DesktopCapturer>>()> screen,
                             std::shared_ptr<EncoderCounts> counts) {
  base.make_screen_source = std::move(screen);
  base.make_pointer_reader = nullptr;
  auto make = system_host_media().make_encoder;
  base.make_encoder = [make, counts](
                          std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                          std::uint32_t bitrate) -> Result<std::unique_ptr<H264Encoder>> {
    VESK_TRY_ASSIGN(auto inner, make(w, h, fps, bitrate));
    return std::unique_ptr<H264Encoder>(
        std::make_unique<StampingEncoder>(std::move(inner), counts));
  };
  return base;
}

ViewerMedia aged_viewer_media(std::shared_ptr<PictureAges> ages) {
  ViewerMedia media = system_viewer_media();
  auto make = media.make_decoder;
  media.make_decoder = [make, ages](std::uint32_t w,
                                    std::uint32_t h) -> Result<std::unique_ptr<H264Decoder>> {
    VESK_TRY_ASSIGN(auto inner, make(w, h));
    return std::unique_ptr<H264Decoder>(std::make_unique<AgingDecoder>(std::move(inner), ages));
  };
  return media;
}

std::function<Result<std::unique_ptr<DesktopCapturer>>()> detailed_screen(std::uint32_t width,
                                                                          std::uint32_t height) {
  return [width, height]() -> Result<std::unique_ptr<DesktopCapturer>> {
    return std::unique_ptr<DesktopCapturer>(std::make_unique<DetailedScreen>(width, height));
  };
}

}  // namespace vesk::test
