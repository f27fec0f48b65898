#pragma once

// How old the viewer's pictures are: the host's capture time of each image,
// found again at the viewer's decoder by the encoded bytes themselves (the
// viewer decodes exactly the bytes the encoder gave out), on the one clock
// both sessions of a test share. Also the bit rates the encoder was given.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/src/host/host_media.h"
#include "app/src/viewer/viewer_media.h"

namespace vesk::test {

class PictureAgeProbe {
 public:
  using Clock = std::chrono::steady_clock;

  struct Picture {
    Clock::time_point decoded;
    Clock::duration age;
    bool keyframe = false;
  };
  struct RateChange {
    Clock::time_point at;
    std::uint32_t bitrate = 0;
  };
  struct Encoded {
    Clock::time_point captured;
    std::size_t bytes = 0;
    bool keyframe = false;
  };

  // Host side (capture thread).
  void captured(Clock::time_point at);
  void encoded(std::uint64_t digest, std::size_t bytes, bool keyframe);
  void bitrate_set(std::uint32_t bitrate);
  // Viewer side (decoder thread): a picture came of the access unit.
  void decoded(std::uint64_t digest, bool keyframe);

  std::vector<Picture> pictures() const;
  std::vector<RateChange> rates() const;
  std::vector<Encoded> encodes() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point last_capture_{};
  std::unordered_map<std::uint64_t, Clock::time_point> pending_;
  std::vector<Picture> pictures_;
  std::vector<RateChange> rates_;
  std::vector<Encoded> encodes_;
};

// FNV-1a over the bytes.
std::uint64_t bytes_digest(std::span<const std::uint8_t> bytes);

// `base` with its screen and encoder reporting to `probe`.
HostMedia aged_host_media(HostMedia base, std::shared_ptr<PictureAgeProbe> probe);
// `base` with its decoder reporting to `probe`.
ViewerMedia aged_viewer_media(ViewerMedia base, std::shared_ptr<PictureAgeProbe> probe);

// Picture age percentile (0..100) over pictures decoded in [from, to].
std::chrono::milliseconds age_percentile(const std::vector<PictureAgeProbe::Picture>& pictures,
                                         PictureAgeProbe::Clock::time_point from,
                                         PictureAgeProbe::Clock::time_point to, int percentile);

}  // namespace vesk::test
