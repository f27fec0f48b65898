/*
 * Sets up a host and a viewer session over a veth pair, through a delay forwarder when a delay is
 * asked for, and turns what the probes recorded into numbers and text. Construction stops at the
 * first step that fails and keeps the reason in failure_, so callers check that before they
 * measure. Target rates are read as steps: each holds until the next change.
 */
#include "tests/veth/path_session.h"

#include <fmt/format.h>

namespace vesk::test {

// Relies on rates() being in time order, as the last match wins; gives 0 when no rate was set by
// `at`.
std::uint32_t PathProbes::target_at(PictureAgeProbe::Clock::time_point at) const {
  std::uint32_t value = 0;
  for (const auto& r : ages->rates()) {
    if (r.at <= at) value = r.bitrate;
  }
  return value;
}

// Weights each target by how long it held. With 4 Mbit/s at `from` and a change to 2 after 5 s of
// a 20 s window: (4 * 5 + 2 * 15) / 20 = 2.5 Mbit/s.
double PathProbes::mean_target(PictureAgeProbe::Clock::time_point from,
                               PictureAgeProbe::Clock::time_point to) const {
  if (to <= from) return target_at(from);
  double weighted = 0;
  auto at = from;
  std::uint32_t value = target_at(from);
  for (const auto& r : ages->rates()) {
    if (r.at <= from) continue;
    if (r.at >= to) break;
    weighted += value * std::chrono::duration<double>(r.at - at).count();
    at = r.at;
    value = r.bitrate;
  }
  weighted += value * std::chrono::duration<double>(to - at).count();
  return weighted / std::chrono::duration<double>(to - from).count();
}

PathSession::PathSession(VethPair& veth, std::chrono::milliseconds round_trip, ScreenMaker screen)
    : PathSession(
          veth,
          ForwarderDelay{.base =
                             std::chrono::duration_cast<std::chrono::microseconds>(round_trip) / 2},
          std::move(screen)) {}

PathSession::PathSession(VethPair& veth, ForwarderDelay each_way, ScreenMaker screen)
    : runtime_(link_runtime()) {
  if (!runtime_) {
    failure_ = "runtime";
    return;
  }
  // With no delay path_ stays empty, and the link below gets no front address.
  if (each_way.any() && !(path_ = veth.delay_path(each_way))) {
    failure_ = "no forwarder";
    return;
  }
  start_ = Clock::now();
  // The doubles list the monitors, so no display is needed.
  link_.emplace(*runtime_, probes_.host_media(doubles_.host_media(), std::move(screen)),
                probes_.viewer_media(),
                path_ ? veth.host_socket(host_seam_, *path_) : veth.host_socket(host_seam_),
                veth.viewer_socket(viewer_seam_),
                path_ ? std::optional(path_->front()) : std::nullopt);
  failure_ = link_->failure();
}

// Ends the link while the forwarder and probes it uses still exist, whatever the members' order.
PathSession::~PathSession() { link_.reset(); }

// Ages and gap cover [from, to]; the picture and keyframe counts are taken without that window.
std::string PathSession::figures(Clock::time_point from, Clock::time_point to) const {
  const auto pictures = probes_.ages->pictures();
  return fmt::format(
      "age p50 {} ms p95 {} ms, longest gap {} ms, pictures {}, forced keyframes {}",
      age_percentile(pictures, from, to, 50).count(), age_percentile(pictures, from, to, 95).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(probes_.decodes->longest_gap(from, to)).count(),
      probes_.decodes->pictures(), probes_.forced->load());
}

std::string PathSession::targets() const {
  std::string out;
  for (const auto& r : probes_.ages->rates()) {
    out += fmt::format(" {:.2f}@{:.1f}s", r.bitrate / 1e6,
                       std::chrono::duration<double>(r.at - start_).count());
  }
  return out;
}

}  // namespace vesk::test
