// Capture to viewer picture over loopback, end to end: the real direct host
// shares a private 1920x1080 Xvfb, the real direct viewer connects to it. A
// window on that screen is filled with a new solid colour; the time until the
// viewer's picture shows that colour at its centre is one sample. Then the
// process's CPU time and resident memory with a moving and a still screen.
// Own main: prints a table instead of Google Benchmark's iterations.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/src/host/direct_host.h"
#include "app/src/viewer/direct_viewer.h"
#include "net/src/lib/identity.h"

// Measures how long a colour change on a private X server takes to reach the viewer's decoded
// picture, then the CPU and memory cost of host and viewer together. Both run inside this process
// and share nothing with the measuring thread but their handles, which carry status, the picture,
// a frame counter and stop flags. A run starts the X server, opens the painting window, then
// starts the host and finally the viewer, which needs the code the host hands out. Samples come
// next, then the two load phases, and the teardown stops the viewer before the host.
extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr std::uint16_t kPort = 47878;
constexpr const char* kPassword = "731942";
constexpr int kSamples = 100;
constexpr int kTolerance = 12;  // per channel, for the codec's rounding
constexpr auto kSampleTimeout = 2s;
constexpr auto kSettle = 200ms;
constexpr auto kLoadPhase = 10s;
constexpr auto kMovingStep = 66ms;

// Plain ints, so that channel differences can go negative when two colours are compared.
struct Rgb {
  int r, g, b;
};

// Moderate colours far apart, so no codec error makes one look like the next.
constexpr std::array<Rgb, 6> kPalette = {{
    {200, 60, 60}, {60, 180, 70}, {60, 80, 200}, {210, 190, 60}, {60, 190, 190}, {180, 70, 180},
}};

// A private Xvfb that reports its own free display number; killed and reaped
// when the value goes.
class Xvfb {
 public:
  // Xvfb writes the display number it picked to descriptor 3, which is the write end of a pipe
  // read here. Returns nothing if the pipe, the spawn or the number fails.
  static std::optional<Xvfb> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec; the duplicate made at 3 is not, so that is the one the
    // server keeps.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb",      "-displayfd", "3",        "-screen",
                                     "0",         "1920x1080x24", "-nolisten", "tcp",
                                     "-noreset"};
    // argv points into the strings of args, so args must stay alive and unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    // The object owns the process from here on, so the early return below also kills and reaps it.
    Xvfb xvfb(pid);
    std::string number;
    const auto deadline = Clock::now() + 15s;
    // The number may arrive in pieces, so it is complete only once the newline is in. The parent's
    // write end is already closed, so a server that exits early gives end of file and ends the
    // loop before the 15 s are up.
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return std::nullopt;
    // "7\n" becomes ":7".
    xvfb.name_ = ":" + number.substr(0, number.find('\n'));
    return xvfb;
  }

  // The source is left with pid -1, so its destructor does nothing and the server is killed only
  // once.
  Xvfb(Xvfb&& other) noexcept : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}
  Xvfb& operator=(Xvfb&&) = delete;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay a zombie.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  const std::string& name() const { return name_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::string name_;
};

// Lets unique_ptr close the connection on every path, including the early return in open.
struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// A borderless window over the whole screen, painted one solid colour at a time.
class ColourWindow {
 public:
  static std::optional<ColourWindow> open(const std::string& display) {
    std::unique_ptr<xcb_connection_t, XcbDisconnect> conn(xcb_connect(display.c_str(), nullptr));
    // xcb_connect hands back an object even when connecting failed, so the error has to be asked
    // for, and that object still needs disconnecting.
    if (!conn || xcb_connection_has_error(conn.get())) return std::nullopt;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data;
    const xcb_window_t window = xcb_generate_id(conn.get());
    // The values must follow the order of the mask bits: background pixel first, then
    // override-redirect, which keeps a window manager from moving or framing the window.
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(conn.get(), XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    const xcb_gcontext_t gc = xcb_generate_id(conn.get());
    xcb_create_gc(conn.get(), gc, window, 0, nullptr);
    xcb_map_window(conn.get(), window);
    ColourWindow w(std::move(conn), window, gc);
    // Waits until the server has handled the create and map requests.
    w.sync();
    return w;
  }

  // Returns once the server has drawn it.
  void fill(Rgb c) {
    // Packs the channels as 0xRRGGBB, so {200, 60, 60} becomes 0xC83C3C.
    const std::uint32_t pixel = static_cast<std::uint32_t>((c.r << 16) | (c.g << 8) | c.b);
    xcb_change_gc(conn_.get(), gc_, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t all{0, 0, kWidth, kHeight};
    xcb_poly_fill_rectangle(conn_.get(), window_, gc_, 1, &all);
    xcb_flush(conn_.get());
    sync();
  }

 private:
  ColourWindow(std::unique_ptr<xcb_connection_t, XcbDisconnect> conn, xcb_window_t window, xcb_gcontext_t gc)
      : conn_(std::move(conn)), window_(window), gc_(gc) {}
  // A round trip: the server handles one client's requests in order, so the reply to this harmless
  // query proves that everything sent earlier was processed. The reply is only freed, and free
  // accepts null if there was none.
  void sync() { std::free(xcb_get_input_focus_reply(conn_.get(), xcb_get_input_focus(conn_.get()), nullptr)); }

  std::unique_ptr<xcb_connection_t, XcbDisconnect> conn_;
  xcb_window_t window_;
  xcb_gcontext_t gc_;
};

// Reads the middle pixel as RGB, or nothing while there is no picture or the buffer is too short
// for it. At 1920x1080 the offset is (540 * 1920 + 960) * 4 = 4151040.
std::optional<Rgb> centre_pixel(const ViewerHandle& viewer) {
  return viewer.frame_buffer->with([](const FrameBuffer& fb) -> std::optional<Rgb> {
    if (!fb.has_picture || fb.width == 0 || fb.height == 0) return std::nullopt;
    const std::size_t at = (static_cast<std::size_t>(fb.height / 2) * fb.width + fb.width / 2) * 4;
    if (at + 3 > fb.rgba.size()) return std::nullopt;
    return Rgb{fb.rgba[at], fb.rgba[at + 1], fb.rgba[at + 2]};
  });
}

// Each channel must be within kTolerance on its own. Any two palette colours differ by at least
// 110 in some channel, far more than 12, so a picture cannot match two of them.
bool near(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) <= kTolerance && std::abs(a.g - b.g) <= kTolerance && std::abs(a.b - b.b) <= kTolerance;
}

// Polls the viewer's picture until its centre shows `want`; the wait or nothing.
std::optional<Clock::duration> wait_for_colour(const ViewerHandle& viewer, Rgb want, Clock::time_point since) {
  // Starts at a value the counter will not have, so the first pass looks at the picture even if no
  // new frame has come.
  std::uint64_t seen = ~std::uint64_t{0};
  while (Clock::now() - since < kSampleTimeout) {
    const std::uint64_t frames = viewer.frames_received->load();
    // The pixel is read only when the frame counter has moved, which keeps this fast poll cheap.
    if (frames != seen) {
      seen = frames;
      if (auto px = centre_pixel(viewer); px && near(*px, want)) return Clock::now() - since;
    }
    // The pause bounds how finely a sample is resolved: a picture can be noticed 200 µs late, or
    // somewhat more if the thread wakes late.
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

// User plus system time of all threads in this process. Xvfb is a separate process, so its work is
// not included.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// VmRSS in MiB, from the kernel's own accounting.
double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtod skips the blanks after the label and stops at the unit, so a line with 204800 kB
    // gives 200 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Nearest rank, on a copy because it sorts. With 100 samples p50 takes index 50, p95 index 94 and
// p99 index 98. The list must not be empty, since size() - 1 would wrap; the caller checks that.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Load {
  double cpu_percent;  // of one core
  double rss_peak;
  double rss_end;
};

// Runs for the phase, repainting every `step` when moving, and measures.
Load measure_load(ColourWindow& window, bool moving) {
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  double peak = rss_mib();
  std::size_t colour = 0;
  while (Clock::now() - start < kLoadPhase) {
    // The cost of painting from this thread is part of the moving figure.
    if (moving) window.fill(kPalette[colour++ % kPalette.size()]);
    // The still phase sleeps the same step, so memory is sampled at the same pace in both phases.
    std::this_thread::sleep_for(kMovingStep);
    peak = std::max(peak, rss_mib());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  // Relative to one core: 15 s of CPU time in 10 s of wall time gives 150.
  return {100.0 * (cpu_seconds() - cpu0) / wall, peak, rss_mib()};
}

// Polls every 20 ms. The last call after the deadline catches a condition that became true during
// the final sleep.
template <typename Ready>
bool wait_until(Ready&& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

int run() {
  // Declared before the window, so it is destroyed after it: the window's connection closes before
  // the server is killed.
  auto xvfb = Xvfb::start();
  if (!xvfb) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  ::setenv("DISPLAY", xvfb->name().c_str(), 1);
  auto window = ColourWindow::open(xvfb->name());
  if (!window) {
    std::fprintf(stderr, "no connection to %s\n", xvfb->name().c_str());
    return 1;
  }
  // This grey is far from every palette colour, so the picture shown at startup cannot satisfy the
  // first sample.
  window->fill({40, 40, 40});

  const fs::path dir = fs::temp_directory_path() / ("vesk-bench-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  DirectHostHandle host = start_direct_host(kPort, kPassword, HostEnvironment{dir, {}});
  // The host's device code becomes the pin the viewer connects with; without a valid one no viewer
  // is started.
  const auto pin = parse_hex32(host.device_code);
  int rc = 0;
  std::optional<ViewerHandle> viewer;
  if (!pin) {
    std::fprintf(stderr, "the host gave no device code\n");
    rc = 1;
  } else {
    viewer = start_direct_viewer("127.0.0.1:" + std::to_string(kPort), *pin, kPassword, "bench", {});
    const bool up = wait_until(
        [&] {
          // Failed and Closed also end the wait, so a broken connection does not use up the 20 s.
          // That is why the status is checked again below.
          const auto k = viewer->status->get().kind;
          return (k == ViewerStatus::Kind::Zividaved && centre_pixel(*viewer)) || k == ViewerStatus::Kind::Failed ||
                 k == ViewerStatus::Kind::Closed;
        },
        20s);
    if (!up || viewer->status->get().kind != ViewerStatus::Kind::Zividaved) {
      std::fprintf(stderr, "the viewer did not get a picture: %s / host: %s\n", viewer->status->get().text.c_str(),
                   host.status->get().text.c_str());
      rc = 1;
    }
  }

  if (rc == 0) {
    std::vector<double> ms;
    int missed = 0;
    for (int i = 0; i < kSamples; ++i) {
      const Rgb colour = kPalette[static_cast<std::size_t>(i) % kPalette.size()];
      window->fill(colour);
      // The clock starts after fill has returned, so the painting round trip is not part of the
      // sample.
      const auto drawn = Clock::now();
      if (auto took = wait_for_colour(*viewer, colour, drawn)) {
        ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
      } else {
        // Misses are counted but leave no value, so the percentiles cover only the colours that
        // arrived.
        ++missed;
      }
      std::this_thread::sleep_for(kSettle);
    }
    std::printf("capture-to-viewer latency, %ux%u, loopback, %d samples (%d missed within %lld ms)\n", kWidth,
                kHeight, kSamples, missed,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kSampleTimeout).count()));
    if (!ms.empty()) {
      std::printf("  p50 %8.1f ms\n  p95 %8.1f ms\n  p99 %8.1f ms\n  min %8.1f ms\n  max %8.1f ms\n",
                  percentile(ms, 0.50), percentile(ms, 0.95), percentile(ms, 0.99),
                  *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
    }

    // The moving phase goes first; the still phase then simply keeps its last colour on the
    // screen.
    const Load moving = measure_load(*window, true);
    const Load still = measure_load(*window, false);
    std::printf("process (host + viewer), %lld s each\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLoadPhase).count()));
    std::printf("  %-28s %8s %14s %13s\n", "", "CPU %", "VmRSS peak MiB", "VmRSS end MiB");
    std::printf("  %-28s %8.1f %14.1f %13.1f\n", "moving (new colour / 66 ms)", moving.cpu_percent, moving.rss_peak,
                moving.rss_end);
    std::printf("  %-28s %8.1f %14.1f %13.1f\n", "still", still.cpu_percent, still.rss_peak, still.rss_end);
    std::fflush(stdout);
  }

  // Both threads hold the shared state until they end; the handle is last.
  if (viewer) {
    viewer->stop->store(true);
    // A count of 1 means that only this handle still refers to the state. The wait is bounded, so
    // a thread that does not end cannot hang the program.
    wait_until([&] { return viewer->status.use_count() == 1 && viewer->frame_buffer.use_count() == 1; }, 10s);
  }
  host.stop->store(true);
  wait_until([&] { return host.status.use_count() == 1; }, 10s);
  // With an error code, a failed cleanup neither throws nor changes the result.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}

}  // namespace
}  // namespace vesk

int main() { return vesk::run(); }
