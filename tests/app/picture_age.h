#pragma once

// The age of every picture the viewer decodes, from the host's capture to the
// viewer's decode (both on this machine's steady clock): the host's encoder is
// wrapped to put the capture time in front of each access unit as an SEI
// message that decoders skip, and the viewer's decoder is wrapped to read it
// back. Also a detailed moving screen whose keyframes are as large as a busy
// 1080p desktop's.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/src/host/host_media.h"
#include "app/src/viewer/viewer_media.h"

namespace vesk::test {

class PictureAges {
 public:
  using Clock = std::chrono::steady_clock;
  struct Picture {
    Clock::time_point decoded;
    Clock::duration age;
    std::size_t bytes = 0;  // of the access unit
    bool keyframe = false;
  };

  void add(Picture picture);
  std::vector<Picture> pictures() const;
  std::size_t count() const;
  std::optional<Clock::time_point> first_after(Clock::time_point since) const;
  // The longest time without a new picture between `from` and `to`.
  Clock::duration longest_gap(Clock::time_point from, Clock::time_point to) const;
  // The q-quantile (0..1) of the ages of the pictures decoded between `from`
  // and `to`; zero when there are none.
  Clock::duration age_quantile(double q, Clock::time_point from, Clock::time_point to) const;
  std::size_t count_between(Clock::time_point from, Clock::time_point to) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Picture> pictures_;
};

// Keyframes the host's encoder made, and the largest of them.
struct EncoderCounts {
  std::atomic<int> forced{0};
  std::atomic<int> keyframes{0};
  std::atomic<std::size_t> largest_keyframe{0};
};

// `base` with `screen` as the screen, no pointer, and the system encoder
// stamping capture times and counting into `counts`.
HostMedia stamped_host_media(HostMedia base,
                             std::function<Result<std::unique_ptr<DesktopCapturer>>()> screen,
                             std::shared_ptr<EncoderCounts> counts);

// The system decoder, reporting each picture's age to `ages`.
ViewerMedia aged_viewer_media(std::shared_ptr<PictureAges> ages);

// A busy desktop: fine detail over the whole screen, with a band that moves
// every image, so keyframes come near half a megabyte at 1080p.
std::function<Result<std::unique_ptr<DesktopCapturer>>()> detailed_screen(std::uint32_t width,
                                                                          std::uint32_t height);

}  // namespace vesk::test
