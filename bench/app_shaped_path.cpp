// The live picture on a slow path: the real host and viewer sessions (real
// encoder, decoder, QUIC and rate control) across a veth pair between two
// network namespaces, the host's egress shaped with tc tbf (60 ms of queue),
// sharing a moving 1920x1080 screen. Per condition: how old the pictures are
// when the viewer decodes them (host capture to viewer decode, one clock),
// pictures per second, the longest gap, forced keyframes, and the encoder's
// target rate over time against the shaped rate. Relayed, the session goes
// through a test relay on the viewer's side of the pair and its times count
// from the host's approval. Needs root.
// Own main: prints tables instead of Google Benchmark's iterations.
//
//   bench_app_shaped_path [--mode direct|relayed] [--rates clean,10,5,2] [--seconds 25]
//                         [--settle 10] [--screen synthetic|x11]
//
// The synthetic screen (scrolling bands and a moving square of noise) gives
// 1080p keyframes of one to two hundred KB, as a detailed desktop does; the
// x11 one (moving flat bars on an Xvfb, through the real capturer) only tens.

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/relay/relay_host.h"
#include "app/src/relay/relay_viewer.h"
#include "relay/src/lib/relay_message.h"
#include "tests/app/picture_age.h"
#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_relay.h"
#include "tests/support/xvfb_display.h"
#include "tests/veth/veth_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "direct";
  std::vector<std::uint64_t> rates_mbit = {0, 10, 5, 2};  // 0: clean
  int seconds = 25;
  int settle = 10;
  std::string screen = "synthetic";
};

struct Outcome {
  std::string condition;
  bool ran = false;
  std::string note;
  double first_picture_s = 0;
  double p50 = 0, p95 = 0, max = 0;
  double pictures_per_s = 0;
  double longest_gap_ms = 0;
  int forced = 0;
  std::size_t keyframes = 0;
  double keyframe_kb = 0;
  std::vector<std::uint32_t> target_by_second;  // from the session's start
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--mode") {
      o.mode = value;
    } else if (key == "--seconds") {
      o.seconds = std::atoi(value.c_str());
    } else if (key == "--settle") {
      o.settle = std::atoi(value.c_str());
    } else if (key == "--screen") {
      o.screen = value;
    } else if (key == "--rates") {
      o.rates_mbit.clear();
      std::stringstream in(value);
      std::string item;
      while (std::getline(in, item, ','))
        o.rates_mbit.push_back(item == "clean" ? 0 : std::stoull(item));
    } else {
      return std::nullopt;
    }
  }
  if (o.seconds <= o.settle || (o.mode != "direct" && o.mode != "relayed") ||
      (o.screen != "x11" && o.screen != "synthetic"))
    return std::nullopt;
  return o;
}

// The viewer's end of the veth pair, where the relay listens.
const char* const RELAY_ADDRESS = "10.201.0.2";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The probes of one session: decodes, picture ages and rates, forced keyframes.
struct Probes {
  std::shared_ptr<test::DecodeProbe> decodes = std::make_shared<test::DecodeProbe>();
  std::shared_ptr<test::PictureAgeProbe> ages = std::make_shared<test::PictureAgeProbe>();
  std::shared_ptr<std::atomic<int>> forced = std::make_shared<std::atomic<int>>(0);

  // The host's media with the chosen screen, reporting to the probes.
  HostMedia host_media(const Options& options, test::MediaDoubles& doubles) const {
    // The synthetic screen needs no display: the doubles list its monitors.
    HostMedia base = options.screen == "x11" ? system_host_media() : doubles.host_media();
    auto screen =
        options.screen == "x11" ? base.make_screen_source : test::moving_screen(1920, 1080);
    return test::aged_host_media(test::probed_host_media(std::move(base), screen, forced), ages);
  }
  ViewerMedia viewer_media() const {
    return test::aged_viewer_media(test::probed_viewer_media(decodes), ages);
  }
};

std::string condition_name(std::uint64_t mbit) {
  return mbit == 0 ? "clean" : fmt::format("{} Mbit/s", mbit);
}

// The figures of one session whose clock began at `start`.
void summarise(const Options& options, const Probes& probes, Clock::time_point start,
               Outcome& out) {
  const auto from = start + std::chrono::seconds(options.settle);
  const auto to = start + std::chrono::seconds(options.seconds);
  const auto pictures = probes.ages->pictures();
  out.ran = true;
  if (!pictures.empty())
    out.first_picture_s = std::chrono::duration<double>(pictures.front().decoded - start).count();
  std::vector<double> in_window;
  for (const auto& p : pictures) {
    if (p.decoded >= from && p.decoded <= to) in_window.push_back(ms(p.age));
  }
  std::sort(in_window.begin(), in_window.end());
  if (!in_window.empty()) {
    out.p50 = in_window[in_window.size() / 2];
    out.p95 = in_window[std::min(in_window.size() - 1, in_window.size() * 95 / 100)];
    out.max = in_window.back();
  }
  out.pictures_per_s =
      static_cast<double>(in_window.size()) / std::chrono::duration<double>(to - from).count();
  out.longest_gap_ms = ms(probes.decodes->longest_gap(from, to));
  out.forced = probes.forced->load();
  std::size_t keyframe_bytes = 0;
  for (const auto& e : probes.ages->encodes()) {
    if (!e.keyframe) continue;
    ++out.keyframes;
    keyframe_bytes += e.bytes;
  }
  if (out.keyframes > 0)
    out.keyframe_kb = static_cast<double>(keyframe_bytes) / 1000.0 / out.keyframes;
  const auto rates = probes.ages->rates();
  for (int s = 0; s <= options.seconds; ++s) {
    const auto at = start + std::chrono::seconds(s);
    std::uint32_t value = 0;
    for (const auto& r : rates) {
      if (r.at <= at) value = r.bitrate;
    }
    out.target_by_second.push_back(value);
  }
}

Outcome run_direct(const Options& options, test::VethPair& veth, std::uint64_t mbit) {
  Outcome out;
  out.condition = condition_name(mbit);
  if (!veth.shape_host_egress(mbit * 1'000'000)) {
    out.note = "tc refused the shaping";
    return out;
  }
  const std::unique_ptr<Runtime> runtime = test::link_runtime();
  const Probes probes;
  std::shared_ptr<test::SeamSocket> host_seam;
  std::shared_ptr<test::SeamSocket> viewer_seam;
  test::MediaDoubles doubles;
  const auto start = Clock::now();
  {
    test::VideoLink link(*runtime, probes.host_media(options, doubles), probes.viewer_media(),
                         veth.host_socket(host_seam), veth.viewer_socket(viewer_seam));
    if (!link.failure().empty()) {
      out.note = "no session: " + link.failure();
      return out;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds) - (Clock::now() - start));
  }
  summarise(options, probes, start, out);
  return out;
}

// The relay host in the host's namespace, the relay viewer beside `relay` in
// the viewer's; the session's clock starts at the host's approval.
Outcome run_relayed(const Options& options, test::VethPair& veth, test::TestRelay& relay,
                    std::uint64_t mbit) {
  Outcome out;
  out.condition = condition_name(mbit);
  if (!veth.shape_host_egress(mbit * 1'000'000)) {
    out.note = "tc refused the shaping";
    return out;
  }
  const Probes probes;
  test::MediaDoubles doubles;
  test::TempDir dir;
  HostEnvironment env{dir.path(), HostSessionOptions{probes.host_media(options, doubles)}};
  std::optional<RelayHostHandle> host;
  veth.in_host_namespace([&] {
    host = start_relay_host(relay.address_text(), relay.pin(), "", "123456", false, std::move(env));
  });
  if (!host) {
    out.note = "cannot join the host's namespace";
    return out;
  }
  const Fingerprint code = *parse_hex32(host->device_code);
  std::optional<ViewerHandle> viewer;
  auto cancel = oneshot<Unit>();
  if (relay.wait_for_registration(host_id_from_fingerprint(code))) {
    veth.in_viewer_namespace([&] {
      viewer = start_relay_viewer(
          relay.address_text(), relay.pin(), code, "", "123456", "izleyici", [] {},
          std::move(cancel.second), probes.viewer_media());
    });
  }
  if (!viewer || !test::eventually([&] { return host->approval_pending->load(); }, 20s)) {
    out.note = "no session: " + (viewer ? viewer->status->get().text : host->status->get().text);
    if (viewer) viewer->stop->store(true);
    host->stop_hosting();
    test::eventually([&] { return host->ended->load(); }, 20s);
    return out;
  }
  host->answer_approval(true);
  const auto start = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::seconds(options.seconds));
  viewer->stop->store(true);
  test::eventually([&] { return host->ended->load(); }, 20s);
  test::eventually(
      [&] { return viewer->status.use_count() == 1 && viewer->frame_buffer.use_count() == 1; },
      20s);
  summarise(options, probes, start, out);
  return out;
}

void print(const Options& options, const std::vector<Outcome>& outcomes) {
  std::printf("\nmode %s, screen %s, %d s per condition, figures over the last %d s%s\n",
              options.mode.c_str(), options.screen.c_str(), options.seconds,
              options.seconds - options.settle,
              options.mode == "relayed" ? ", times from the host's approval" : "");
  std::printf("%-12s %9s %9s %9s %9s %10s %9s %7s %6s %9s\n", "condition", "first s", "age p50",
              "age p95", "age max", "pictures/s", "gap ms", "forced", "keyfr", "keyfr KB");
  for (const auto& o : outcomes) {
    if (!o.ran) {
      std::printf("%-12s %s\n", o.condition.c_str(), o.note.c_str());
      continue;
    }
    std::printf("%-12s %9.1f %9.0f %9.0f %9.0f %10.1f %9.0f %7d %6zu %9.0f\n", o.condition.c_str(),
                o.first_picture_s, o.p50, o.p95, o.max, o.pictures_per_s, o.longest_gap_ms,
                o.forced, o.keyframes, o.keyframe_kb);
  }
  std::printf("\nencoder target (Mbit/s) at each second since %s\n%-12s",
              options.mode == "relayed" ? "the host's approval" : "the session began", "condition");
  for (int s = 0; s <= options.seconds; s += 2) std::printf(" %5ds", s);
  std::printf("\n");
  for (const auto& o : outcomes) {
    if (!o.ran) continue;
    std::printf("%-12s", o.condition.c_str());
    for (std::size_t s = 0; s < o.target_by_second.size(); s += 2) {
      if (o.target_by_second[s] == 0) {
        std::printf(" %6s", "-");  // no encoder yet
      } else {
        std::printf(" %6.2f", o.target_by_second[s] / 1e6);
      }
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

int run(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(
        stderr,
        "usage: %s [--mode direct|relayed] [--rates clean,10,5,2] [--seconds N] [--settle N] "
        "[--screen x11|synthetic]\n",
        argv[0]);
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "network namespaces need root\n");
    return 1;
  }
  test::VethPair veth;
  if (!veth.ok()) {
    std::fprintf(stderr, "cannot create network namespaces and a veth pair\n");
    return 1;
  }
  // Relayed: the relay listens on the viewer's end of the pair, so what the
  // host sends crosses the shaped link once, as from a host behind a slow uplink.
  std::unique_ptr<test::TestRelay> relay;
  if (options->mode == "relayed") {
    std::optional<Result<std::unique_ptr<test::TestRelay>>> started;
    veth.in_viewer_namespace([&] {
      started = test::TestRelay::start({.address = asio::ip::make_address_v4(RELAY_ADDRESS)});
    });
    if (!started || !*started) {
      std::fprintf(stderr, "no relay: %s\n",
                   started ? started->error().describe().c_str() : "cannot join the namespace");
      return 1;
    }
    relay = std::move(*started).value();
  }
  std::optional<test::XvfbDisplay> display;
  std::optional<test::ScopedEnv> env;
  std::optional<test::MovingPicture> picture;
  if (options->screen == "x11") {
    auto started = test::XvfbDisplay::start({1920, 1080});
    if (!started) {
      std::fprintf(stderr, "no Xvfb: %s\n", started.error().message().c_str());
      return 1;
    }
    display.emplace(std::move(started).value());
    env.emplace("DISPLAY", display->name());
    picture.emplace();
  }
  std::vector<Outcome> outcomes;
  for (std::uint64_t mbit : options->rates_mbit) {
    outcomes.push_back(relay ? run_relayed(*options, veth, *relay, mbit)
                             : run_direct(*options, veth, mbit));
    const auto& o = outcomes.back();
    std::fprintf(stderr, "%s done: p95 %.0f ms, %.1f pictures/s\n", o.condition.c_str(), o.p95,
                 o.pictures_per_s);
  }
  veth.shape_host_egress(0);
  if (relay) relay->stop();
  print(*options, outcomes);
  return 0;
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) { return vesk::run(argc, argv); }
