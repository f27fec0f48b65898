// Time from a lost video chunk to the next decoded picture: the real host and
// viewer sessions with the real encoder and decoder over loopback QUIC, one
// chunk lost at the viewer's socket about every three seconds, 50 losses. The
// losses are further apart than the sender remembers loss, so each one is
// recovered by a keyframe rather than by a second copy of the frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "tests/app/session_doubles.h"
#include "tests/app/video_link.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::SteadyClock;

void BM_LostChunkToNextPicture(benchmark::State& state) {
  for (auto _ : state) {
    // First in, last out: the seams and the link need it to the end.
    const std::unique_ptr<Runtime> runtime = test::link_runtime();
    test::MediaDoubles doubles;
    auto probe = std::make_shared<test::DecodeProbe>();
    auto forced = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<test::SeamSocket> host_seam;
    std::shared_ptr<test::SeamSocket> viewer_seam;
    test::VideoLink link(*runtime, test::probed_host_media(doubles.host_media(), test::moving_screen(1280, 720), forced),
                         test::probed_viewer_media(probe), test::loopback_seam(host_seam),
                         test::loopback_seam(viewer_seam));
    if (!link.failure().empty() || !test::eventually([&] { return probe->pictures() >= 20; }, 20s)) {
      state.SkipWithError("no session");
      return;
    }
    std::vector<double> ms;
    for (int loss = 0; loss < 50; ++loss) {
      const std::size_t shown = probe->pictures();
      test::eventually([&] { return probe->pictures() >= shown + 40; }, 20s);
      viewer_seam->drop_next_full_packet();
      test::eventually([&] { return !viewer_seam->drop_pending(); }, 5s);
      const auto lost_at = viewer_seam->last_drop();
      std::optional<SteadyClock::time_point> recovered;
      test::eventually([&] { return (recovered = probe->keyframe_picture_after(lost_at)).has_value(); }, 10s);
      if (!recovered) {
        state.SkipWithError("the picture froze");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(*recovered - lost_at).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_LostChunkToNextPicture)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
