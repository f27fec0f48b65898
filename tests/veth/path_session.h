#pragma once

// One direct session across a veth pair, through a delay forwarder when the
// path has a round trip, sharing a synthetic 1080p screen with the real
// encoder and decoder, and probes on what the viewer got: what the veth
// tests of long and lossy paths and the shaped-path benchmark share.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/app/picture_age.h"
#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"
#include "tests/veth/delay_forwarder.h"
#include "tests/veth/veth_net.h"

namespace vesk::test {

using ScreenMaker = std::function<Result<std::unique_ptr<DesktopCapturer>>()>;

// What a session's viewer decoded and how old, and what its host encoded.
struct PathProbes {
  std::shared_ptr<DecodeProbe> decodes = std::make_shared<DecodeProbe>();
  std::shared_ptr<PictureAgeProbe> ages = std::make_shared<PictureAgeProbe>();
  std::shared_ptr<std::atomic<int>> forced = std::make_shared<std::atomic<int>>(0);

  // `base` with `screen` as its screen, reporting to the probes.
  HostMedia host_media(HostMedia base, ScreenMaker screen) const {
    return aged_host_media(probed_host_media(std::move(base), std::move(screen), forced), ages);
  }
  ViewerMedia viewer_media() const { return aged_viewer_media(probed_viewer_media(decodes), ages); }

  // The encoder's target in force at `at`; 0 before the encoder had one.
  std::uint32_t target_at(PictureAgeProbe::Clock::time_point at) const;
  // The target over [from, to], weighted by how long each value held, in bit/s.
  double mean_target(PictureAgeProbe::Clock::time_point from,
                     PictureAgeProbe::Clock::time_point to) const;
};

class PathSession {
 public:
  using Clock = PictureAgeProbe::Clock;

  // Starts the session at once; `failure()` says when it could not.
  PathSession(VethPair& veth, std::chrono::milliseconds round_trip, ScreenMaker screen);
  // The same through a forwarder holding each datagram `each_way`; none
  // when that is no delay at all.
  PathSession(VethPair& veth, ForwarderDelay each_way, ScreenMaker screen);
  ~PathSession();
  PathSession(const PathSession&) = delete;
  PathSession& operator=(const PathSession&) = delete;

  const std::string& failure() const { return failure_; }
  Clock::time_point start() const { return start_; }
  const PathProbes& probes() const { return probes_; }
  SeamSocket& viewer_seam() { return *viewer_seam_; }
  bool viewer_finished() const { return link_ && link_->viewer_finished(); }

  // Pictures decoded in [from, to]: age percentiles and the longest gap, as
  // one line for a failure message.
  std::string figures(Clock::time_point from, Clock::time_point to) const;
  // Every target the encoder was given, with when, in seconds since the start.
  std::string targets() const;

 private:
  // First in, last out: the forwarder, seams and link need it to the end.
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<DelayForwarder> path_;
  std::shared_ptr<SeamSocket> host_seam_;
  std::shared_ptr<SeamSocket> viewer_seam_;
  MediaDoubles doubles_;
  PathProbes probes_;
  Clock::time_point start_;
  std::string failure_;
  std::optional<VideoLink> link_;
};

}  // namespace vesk::test
