// Desktop capture of a 1920×1080 display. Uses DISPLAY when it is set,
// otherwise a private Xvfb started for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hwvideo/src/capture/desktop_capturer.h"

// Times one capture call in two cases: after the desktop has changed, and when nothing has
// changed. Main makes sure DISPLAY names a usable server before any benchmark runs, because the
// drawing helper connects through that variable. In the first case a second X connection paints a
// square outside the timed part, and a frame must come back; in the second nothing is painted, and
// a frame counts as a failure.
extern char** environ;

namespace {

// A private Xvfb for the run; stopped at exit.
class PrivateXvfb {
 public:
  // Any failure leaves name_ empty, which is what main checks.
  PrivateXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                     "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The value of pid_ is not reliable after a failed spawn; -1 makes the read loop and the
    // destructor skip it.
    if (::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    // Reads a byte at a time up to the newline. Each byte may take up to 15 s, and a timeout or
    // end of file stops the loop.
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;
  ~PrivateXvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Draws a small square of a new colour so that every frame has damage.
class Scribbler {
 public:
  // A null name makes xcb use DISPLAY.
  Scribbler() : conn_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
  }
  Scribbler(const Scribbler&) = delete;
  Scribbler& operator=(const Scribbler&) = delete;
  ~Scribbler() { xcb_disconnect(conn_); }

  void scribble() {
    // A new multiple on each call, 0x010305 and then 0x02060A, so the square never repeats the
    // previous colour.
    const uint32_t colour = ++colour_ * 0x010305u;
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &colour);
    // x stays within 0 to 1799, so the right edge reaches at most 1863 and the square fits a
    // 1920-pixel screen.
    const xcb_rectangle_t rect{static_cast<int16_t>(colour_ % 1800), 500, 64, 64};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &rect);
    // Waits for a reply, so the square is drawn before the timed capture starts.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  uint32_t colour_ = 0;
};

void BM_CaptureChangedFrame(benchmark::State& state) {
  auto capturer = vesk::create_desktop_capturer();
  if (!capturer) {
    state.SkipWithError(capturer.error().describe().c_str());
    return;
  }
  Scribbler scribbler;
  (void)(*capturer)->capture(100);  // the first image
  uint32_t width = 0;
  for (auto _ : state) {
    // Keeps the drawing and its round trip out of the measured time.
    state.PauseTiming();
    scribbler.scribble();
    state.ResumeTiming();
    auto frame = (*capturer)->capture(100);
    // Two separate failures: the call itself went wrong, or it worked but brought no frame.
    if (!frame || !frame->has_value()) {
      state.SkipWithError("no frame for a changed desktop");
      return;
    }
    width = (*frame)->width;
    benchmark::DoNotOptimize((*frame)->bgra.data());
  }
  state.counters["width"] = width;
  // Counts a fixed 8,294,400 bytes per iteration; the width counter shows what was really
  // captured.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK(BM_CaptureChangedFrame)->Unit(benchmark::kMillisecond);

// The cost of asking when nothing changed.
void BM_CaptureStillScreen(benchmark::State& state) {
  auto capturer = vesk::create_desktop_capturer();
  if (!capturer) {
    state.SkipWithError(capturer.error().describe().c_str());
    return;
  }
  (void)(*capturer)->capture(100);
  for (auto _ : state) {
    // The first image was taken before the loop, so with nothing drawn since, an empty result is
    // the expected one.
    auto frame = (*capturer)->capture(0);
    if (!frame || frame->has_value()) {
      state.SkipWithError("a still desktop gave a frame");
      return;
    }
  }
}
BENCHMARK(BM_CaptureStillScreen)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Lives until main returns, so the server outlasts the benchmarks.
  std::unique_ptr<PrivateXvfb> xvfb;
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY is treated like an unset one.
  if (display == nullptr || *display == '\0') {
    xvfb = std::make_unique<PrivateXvfb>();
    if (xvfb->name().empty()) {
      std::fprintf(stderr, "Xvfb could not be started\n");
      return 1;
    }
    ::setenv("DISPLAY", xvfb->name().c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
