// The live picture on slow, long and lossy paths: the real host and viewer
// sessions (real encoder, decoder, QUIC and rate control) across a veth pair
// between two network namespaces, sharing a moving 1920x1080 screen. The host's
// egress may be shaped with tc tbf, the path lengthened by a forwarder that
// holds every datagram a fixed or jittering time each way, and packets lost at
// random as they come in on either side (nftables). Per condition: how old the
// pictures are when the viewer decodes them (host capture to viewer decode, one
// clock), pictures per second, the longest gap, forced keyframes, the rate the
// host put on the pair and the encoder's target, and the target over time.
// Relayed, the session goes through a test relay on the viewer's side of the
// pair and its times count from the host's approval. Needs root.
// Own main: prints tables instead of Google Benchmark's iterations.
//
//   bench_app_shaped_path [--mode direct|relayed] [--conditions clean,10,5,2] [--seconds 25]
//                         [--settle 10] [--screen synthetic|x11] [--benchmark_filter REGEX]
//
// Conditions:
//   clean, 10, 5, 2   unshaped, or shaped to that many Mbit/s with 60 ms of buffer
//   5/100, 2/100      shaped with that many ms of buffer
//   rtt0, rtt80, rtt200  that round trip, 60 s, the uplink at 3 Mbit/s in seconds 15-25
//   loss1, loss3      1 or 3 % of the packets lost each way
//   jitter            each way 15 ms plus 0-30 ms drawn afresh every 20 ms, order
//                     kept, as a busy Wi-Fi hop; 60 s, figures over the last 30
//   steady            each way 15 ms, 60 s, figures over the last 30: what jitter
//                     is measured against
//   idle              a still screen for 30 s, then motion everywhere, at 2 Mbit/s;
//                     figures over the 10 s after the motion starts
//   recovery          clean; one video chunk lost at the viewer 20 times: time
//                     from the loss to the first picture captured after it
// Joined with '+', conditions hold together: 10/100+loss1 is 1 % loss each way
// behind a 10 Mbit/s link with 100 ms of buffer.
// --benchmark_filter (or --benchmark_filter=) picks, by regular expression
// searched in the names, from every condition --list names: "." runs them
// all, "^(5|10)/100\+loss1$" the two lossy bottlenecks.
// --seconds and --settle apply to shaped, lossy and clean conditions.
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
#include <functional>
#include <memory>
#include <optional>
#include <regex>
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
#include "tests/veth/path_session.h"
#include "tests/veth/veth_net.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "direct";
  std::vector<std::string> conditions = {"clean", "10", "5", "2"};
  int seconds = 25;
  int settle = 10;
  std::string screen = "synthetic";
  bool list = false;  // only name the conditions: those chosen, or every one
  bool chosen = false;
};

// Every condition the bench knows, in the order of a full table.
const char* const EVERY_CONDITION[] = {
    "clean",  "10",           "5",           "2",      "5/100",  "2/100", "loss1",
    "loss3",  "10/100+loss1", "5/100+loss1", "steady", "jitter", "rtt0",  "rtt80",
    "rtt200", "idle",         "recovery"};

// One path and what happens on it; figures over [settle, seconds] from the start.
struct Condition {
  std::string name;
  std::uint64_t mbit = 0;  // 0: unshaped
  std::chrono::milliseconds buffer{60};
  test::ForwarderDelay each_way;  // none: no forwarder
  int loss_per_mille = 0;
  // The uplink at spell_mbit from spell_from to spell_to seconds.
  int spell_from = 0;
  int spell_to = 0;
  std::uint64_t spell_mbit = 0;
  int still = 0;  // seconds of still screen first
  bool recovery = false;
  int seconds = 25;
  int settle = 10;
};

struct Outcome {
  std::string condition;
  bool ran = false;
  std::string note;
  double first_picture_s = 0;
  double p50 = 0, p95 = 0, max = 0;
  double pictures_per_s = 0;
  double longest_gap_ms = 0;
  double sent_mbit = 0;    // what the host put on the pair, over the window
  double target_mbit = 0;  // the encoder's target, over the window
  int forced = 0;
  std::size_t keyframes = 0;
  double keyframe_kb = 0;
  std::uint64_t lost = 0;
  std::vector<double> recovery_ms;              // sorted
  std::vector<std::uint32_t> target_by_second;  // from the session's start
};

// Adds what one part of a condition's name stands for to `c`.
bool add_part(const std::string& part, Condition& c) {
  const auto number = [&](std::size_t from) {
    return std::strtoull(part.c_str() + from, nullptr, 10);
  };
  if (part == "clean") return true;
  if (part.rfind("rtt", 0) == 0) {
    c.each_way.base = std::chrono::milliseconds(number(3)) / 2;
    c.spell_from = 15;
    c.spell_to = 25;
    c.spell_mbit = 3;
    c.seconds = 60;
    return true;
  }
  if (part.rfind("loss", 0) == 0) {
    c.loss_per_mille = static_cast<int>(number(4)) * 10;
    return c.loss_per_mille > 0;
  }
  if (part == "jitter" || part == "steady") {
    c.each_way.base = 15ms;
    if (part == "jitter") c.each_way.jitter = 30ms;
    c.each_way.redraw = 20ms;
    c.seconds = 60;
    c.settle = 30;
    return true;
  }
  if (part == "idle") {
    c.still = 30;
    c.mbit = 2;
    c.seconds = 40;
    c.settle = 30;
    return true;
  }
  if (part == "recovery") {
    c.recovery = true;
    return true;
  }
  char* end = nullptr;
  c.mbit = std::strtoull(part.c_str(), &end, 10);
  if (c.mbit == 0) return false;
  if (*end == '/') c.buffer = std::chrono::milliseconds(std::strtoull(end + 1, &end, 10));
  return *end == '\0';
}

std::optional<Condition> condition_named(const std::string& name, const Options& o) {
  Condition c;
  c.name = name;
  c.seconds = o.seconds;
  c.settle = o.settle;
  std::stringstream in(name);
  std::string part;
  while (std::getline(in, part, '+')) {
    if (!add_part(part, c)) return std::nullopt;
  }
  return c;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    // "--key value" or "--key=value", as Google Benchmark takes its filter.
    std::string key = argv[i];
    std::string value;
    if (const auto equals = key.find('='); equals != std::string::npos) {
      value = key.substr(equals + 1);
      key.resize(equals);
    } else if (key == "--list") {
      o.list = true;
      continue;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    if (key == "--mode") {
      o.mode = value;
    } else if (key == "--seconds") {
      o.seconds = std::atoi(value.c_str());
    } else if (key == "--settle") {
      o.settle = std::atoi(value.c_str());
    } else if (key == "--screen") {
      o.screen = value;
    } else if (key == "--conditions" || key == "--rates") {
      o.chosen = true;
      o.conditions.clear();
      std::stringstream in(value);
      std::string item;
      while (std::getline(in, item, ',')) o.conditions.push_back(item);
    } else if (key == "--benchmark_filter") {
      o.chosen = true;
      o.conditions.clear();
      try {
        const std::regex filter(value);
        for (const char* name : EVERY_CONDITION) {
          if (std::regex_search(name, filter)) o.conditions.push_back(name);
        }
      } catch (const std::regex_error&) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (o.conditions.empty() || o.seconds <= o.settle ||
      (o.mode != "direct" && o.mode != "relayed") || (o.screen != "x11" && o.screen != "synthetic"))
    return std::nullopt;
  for (const auto& name : o.conditions) {
    if (!condition_named(name, o)) return std::nullopt;
  }
  return o;
}

// The viewer's end of the veth pair, where the relay listens.
const char* const RELAY_ADDRESS = "10.201.0.2";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The screen a condition shares; one with a still spell gets the synthetic
// screen that holds still until `start` + that spell.
test::ScreenMaker screen_for(const Options& options, const Condition& c, Clock::time_point start) {
  if (c.still > 0)
    return test::still_then_moving_screen(1920, 1080, start + std::chrono::seconds(c.still));
  if (options.screen == "x11") return system_host_media().make_screen_source;
  return test::moving_screen(1920, 1080);
}

// The figures of one session whose clock began at `start`; `sent_bytes`:
// what the host put on the pair over the window, when known.
void summarise(const Condition& c, const test::PathProbes& probes, Clock::time_point start,
               Outcome& out, std::optional<std::uint64_t> sent_bytes = std::nullopt) {
  const auto from = start + std::chrono::seconds(c.settle);
  const auto to = start + std::chrono::seconds(c.seconds);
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
  const double window_s = std::chrono::duration<double>(to - from).count();
  if (sent_bytes) out.sent_mbit = static_cast<double>(*sent_bytes) * 8 / 1e6 / window_s;
  out.target_mbit = probes.mean_target(from, to) / 1e6;
  out.forced = probes.forced->load();
  std::size_t keyframe_bytes = 0;
  for (const auto& e : probes.ages->encodes()) {
    if (!e.keyframe) continue;
    ++out.keyframes;
    keyframe_bytes += e.bytes;
  }
  if (out.keyframes > 0)
    out.keyframe_kb = static_cast<double>(keyframe_bytes) / 1000.0 / out.keyframes;
  for (int s = 0; s <= c.seconds; ++s)
    out.target_by_second.push_back(probes.target_at(start + std::chrono::seconds(s)));
}

// Loses one video chunk at the viewer 20 times, a second or so apart, and
// times each loss to the first picture captured after it: a repaired frame
// or a keyframe, whichever the host sends.
std::vector<double> time_recoveries(const test::PathProbes& probes, test::SeamSocket& viewer_seam) {
  std::vector<double> out;
  if (!test::eventually([&] { return probes.decodes->pictures() >= 20; }, 20s)) return out;
  for (int loss = 0; loss < 20; ++loss) {
    const std::size_t shown = probes.decodes->pictures();
    test::eventually([&] { return probes.decodes->pictures() >= shown + 15; }, 10s);
    viewer_seam.drop_next_full_packet();
    if (!test::eventually([&] { return !viewer_seam.drop_pending(); }, 5s)) break;
    const auto lost_at = viewer_seam.last_drop();
    std::optional<Clock::time_point> shown_at;
    test::eventually(
        [&] {
          for (const auto& p : probes.ages->pictures()) {
            if (p.decoded >= lost_at && p.decoded - p.age >= lost_at) {
              shown_at = p.decoded;
              return true;
            }
          }
          return false;
        },
        10s);
    out.push_back(shown_at ? ms(*shown_at - lost_at) : 10'000.0);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Outcome run_direct(const Options& options, test::VethPair& veth, const Condition& c) {
  Outcome out;
  out.condition = c.name;
  if (!veth.shape_host_egress(c.mbit * 1'000'000, c.buffer)) {
    out.note = "tc refused the shaping";
    return out;
  }
  if (!veth.lose_incoming(c.loss_per_mille)) {
    out.note = "nft refused the loss";
    return out;
  }
  const auto start = Clock::now();
  {
    test::PathSession session(veth, c.each_way, screen_for(options, c, start));
    if (!session.failure().empty()) {
      out.note = "no session: " + session.failure();
      return out;
    }
    if (c.recovery) {
      out.recovery_ms = time_recoveries(session.probes(), session.viewer_seam());
      out.condition += fmt::format(" ({} losses)", out.recovery_ms.size());
    }
    // The spell and the window's start in time order.
    std::uint64_t sent_before = 0;
    const auto window_from = start + std::chrono::seconds(c.settle);
    const bool spell = c.spell_to > c.spell_from;
    const auto spell_from = start + std::chrono::seconds(c.spell_from);
    const auto spell_to = start + std::chrono::seconds(c.spell_to);
    struct Step {
      Clock::time_point at;
      std::function<void()> act;
    };
    std::vector<Step> steps{{window_from, [&] { sent_before = veth.host_sent_bytes(); }}};
    if (spell) {
      steps.push_back(
          {spell_from, [&] { veth.shape_host_egress(c.spell_mbit * 1'000'000, c.buffer); }});
      steps.push_back({spell_to, [&] { veth.shape_host_egress(c.mbit * 1'000'000, c.buffer); }});
    }
    std::stable_sort(steps.begin(), steps.end(),
                     [](const Step& a, const Step& b) { return a.at < b.at; });
    for (const auto& step : steps) {
      std::this_thread::sleep_until(step.at);
      step.act();
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(c.seconds));
    const std::uint64_t sent = veth.host_sent_bytes() - sent_before;
    summarise(c, session.probes(), start, out, c.recovery ? std::nullopt : std::optional(sent));
  }
  out.lost = veth.lost_incoming();
  veth.lose_incoming(0);
  return out;
}

// The relay host in the host's namespace, the relay viewer beside `relay` in
// the viewer's; the session's clock starts at the host's approval.
Outcome run_relayed(const Options& options, test::VethPair& veth, test::TestRelay& relay,
                    const Condition& c) {
  Outcome out;
  out.condition = c.name;
  if (c.each_way.any() || c.loss_per_mille > 0 || c.spell_mbit > 0 || c.still > 0 || c.recovery) {
    out.note = "direct only";
    return out;
  }
  if (!veth.shape_host_egress(c.mbit * 1'000'000, c.buffer)) {
    out.note = "tc refused the shaping";
    return out;
  }
  const test::PathProbes probes;
  test::MediaDoubles doubles;
  test::TempDir dir;
  // The synthetic screen needs no display: the doubles list its monitors.
  HostMedia base = options.screen == "x11" ? system_host_media() : doubles.host_media();
  HostEnvironment env{dir.path(), HostSessionOptions{probes.host_media(
                                      std::move(base), screen_for(options, c, Clock::now()))}};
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
  std::this_thread::sleep_until(start + std::chrono::seconds(c.seconds));
  viewer->stop->store(true);
  test::eventually([&] { return host->ended->load(); }, 20s);
  test::eventually(
      [&] { return viewer->status.use_count() == 1 && viewer->frame_buffer.use_count() == 1; },
      20s);
  summarise(c, probes, start, out);
  return out;
}

void print(const Options& options, const std::vector<Condition>& conditions,
           const std::vector<Outcome>& outcomes) {
  std::printf("\nmode %s, screen %s%s; figures over each condition's window\n",
              options.mode.c_str(), options.screen.c_str(),
              options.mode == "relayed" ? ", times from the host's approval" : "");
  std::printf("%-14s %8s %7s %8s %8s %8s %10s %8s %7s %7s %6s %5s %8s %6s\n", "condition",
              "window s", "first s", "age p50", "age p95", "age max", "pictures/s", "gap ms",
              "sent Mb", "target", "forced", "keyfr", "keyfr KB", "lost");
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    const auto& c = conditions[i];
    if (!o.ran) {
      std::printf("%-14s %s\n", o.condition.c_str(), o.note.c_str());
      continue;
    }
    const std::string window = fmt::format("{}-{}", c.settle, c.seconds);
    const std::string sent = o.sent_mbit > 0 ? fmt::format("{:.2f}", o.sent_mbit) : "-";
    std::printf("%-14s %8s %7.1f %8.0f %8.0f %8.0f %10.1f %8.0f %7s %7.2f %6d %5zu %8.0f %6llu\n",
                c.name.c_str(), window.c_str(), o.first_picture_s, o.p50, o.p95, o.max,
                o.pictures_per_s, o.longest_gap_ms, sent.c_str(), o.target_mbit, o.forced,
                o.keyframes, o.keyframe_kb, static_cast<unsigned long long>(o.lost));
  }
  for (const auto& o : outcomes) {
    if (o.recovery_ms.empty()) continue;
    std::printf("\n%s: loss to the first picture captured after it: p50 %.0f ms, p95 %.0f ms, max %.0f ms\n",
                o.condition.c_str(), o.recovery_ms[o.recovery_ms.size() / 2],
                o.recovery_ms[std::min(o.recovery_ms.size() - 1, o.recovery_ms.size() * 95 / 100)],
                o.recovery_ms.back());
  }
  std::size_t longest = 0;
  for (const auto& o : outcomes) longest = std::max(longest, o.target_by_second.size());
  std::printf("\nencoder target (Mbit/s) at each second since %s\n%-14s",
              options.mode == "relayed" ? "the host's approval" : "the session began", "condition");
  for (std::size_t s = 0; s < longest; s += 2) std::printf(" %5zus", s);
  std::printf("\n");
  for (const auto& o : outcomes) {
    if (!o.ran) continue;
    std::printf("%-14s", o.condition.substr(0, 14).c_str());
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
    std::fprintf(stderr,
                 "usage: %s [--mode direct|relayed] [--conditions clean,10,5,2,5/100,2/100,rtt0,"
                 "rtt80,rtt200,loss1,loss3,10/100+loss1,steady,jitter,idle,recovery] [--seconds N] "
                 "[--settle N] [--screen x11|synthetic] [--benchmark_filter REGEX] [--list]\n",
                 argv[0]);
    return 2;
  }
  if (options->list) {
    if (options->chosen) {
      for (const auto& name : options->conditions) std::printf("%s\n", name.c_str());
    } else {
      for (const char* name : EVERY_CONDITION) std::printf("%s\n", name);
    }
    return 0;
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
  std::vector<Condition> conditions;
  std::vector<Outcome> outcomes;
  for (const auto& name : options->conditions) {
    conditions.push_back(*condition_named(name, *options));
    outcomes.push_back(relay ? run_relayed(*options, veth, *relay, conditions.back())
                             : run_direct(*options, veth, conditions.back()));
    const auto& o = outcomes.back();
    std::fprintf(stderr, "%s done: p95 %.0f ms, %.1f pictures/s\n", o.condition.c_str(), o.p95,
                 o.pictures_per_s);
  }
  veth.shape_host_egress(0);
  if (relay) relay->stop();
  print(*options, conditions, outcomes);
  return 0;
}

}  // namespace
}  // namespace vesk

int main(int argc, char** argv) { return vesk::run(argc, argv); }
