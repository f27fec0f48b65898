// The `vesk` viewer window against a scripted host that announces a 1920 ×
// 1080 monitor and then loops one keyframe: a normal one, or one announcing a
// far larger picture. The viewer's peak memory must not follow the host.
#include <gtest/gtest.h>

#include <iostream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/src/protocol/framing.h"
#include "app/src/protocol/video_datagram.h"
#include "base/runtime.h"
#include "hwvideo/src/encode/h264_encoder.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb_display.h"

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pixel = Screenshot::Pixel;

constexpr Pixel ACCENT{0xFF, 0x6A, 0x3D};
constexpr Pixel ERROR_RED{0xDC, 0x50, 0x50};

bool near(Pixel a, Pixel b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// One keyframe of a busy picture (so the decoder has work) of `w` × `h`.
std::vector<std::uint8_t> keyframe(std::uint32_t w, std::uint32_t h) {
  auto encoder = create_h264_encoder(w, h, 15, 4'000'000);
  if (!encoder.ok()) return {};
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 12));
  auto packets = (*encoder)->encode(bgra);
  std::vector<std::uint8_t> out;
  if (packets.ok()) {
    for (const auto& p : *packets) out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A host that logs any viewer in, announces one 1920 × 1080 monitor and then
// sends `h264` as frame after frame, 15 a second, until stopped or closed.
class LoopingHost {
 public:
  explicit LoopingHost(std::vector<std::uint8_t> h264) : h264_(std::move(h264)) {
    runtime_ = std::move(Runtime::create(2)).value();
    identity_ = std::move(generate_identity()).value();
    endpoint_ = std::move(server_endpoint(runtime_->executor(), identity_,
                                          asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)))
                    .value();
    task_ = spawn(runtime_->executor(), serve());
  }
  ~LoopingHost() {
    stop_->store(true);
    runtime_->block_on(timeout(5s, task_.join()));
    endpoint_.close(0, "kapaniyor");
    endpoint_ = {};
    // The task's strand belongs to the runtime: it goes first.
    task_ = {};
    runtime_.reset();
  }
  std::uint16_t port() const { return endpoint_.local_address().port(); }
  std::string code() const { return fingerprint_hex(identity_); }
  int frames_sent() const { return frames_sent_->load(); }
  // Whether the viewer has closed the session.
  bool viewer_closed() const { return viewer_closed_->load(); }

 private:
  asio::awaitable<void> serve() {
    auto connection = co_await accept_connection(endpoint_);
    if (!connection) co_return;
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    if (!co_await read_frame(stream->recv) || !co_await read_frame(stream->recv)) co_return;  // Hello, Auth
    const Message ok{Message::AuthResult{true, "tamam"}};
    const Message monitors{Message::MonitorList{{{1, "Ekran", 1920, 1080, true}}}};
    if (!co_await write_frame(stream->send, ok) || !co_await write_frame(stream->send, monitors)) co_return;
    for (std::uint32_t id = 1; !stop_->load() && !connection->close_reason(); ++id) {
      for (const auto& d : fragment_video_frame(id, EncodedFrame{h264_, 1920, 1080, std::nullopt}, 1200)) {
        (void)connection->send_datagram(d);
      }
      frames_sent_->fetch_add(1);
      co_await sleep(66ms);
    }
    if (const auto why = connection->close_reason(); why && why->kind == CloseReason::Kind::ApplicationClosed)
      viewer_closed_->store(true);
    connection->close(0, "bitti");
  }

  std::vector<std::uint8_t> h264_;
  std::unique_ptr<Runtime> runtime_;
  Identity identity_;
  Endpoint endpoint_;
  TaskHandle<void> task_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> frames_sent_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> viewer_closed_ = std::make_shared<std::atomic<bool>>(false);
};

// VmHWM of a process, in kB.
std::size_t peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

class HostileHost : public ::testing::Test {
 protected:
  template <typename Ready>
  std::optional<Screenshot> wait_for_screen(const std::string& display, Ready&& ready, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = take_screenshot(display, dir_);
      if (shot && ready(*shot)) return *shot;
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }

  // Connects a fresh viewer window to `host`, lets `watch` decide when the
  // session has shown enough, and gives the window's peak memory in kB.
  template <typename Watch>
  std::size_t viewer_peak(const std::string& name, LoopingHost& host, Watch&& watch) {
    auto display = XvfbDisplay::start({1280, 1024});
    EXPECT_TRUE(display);
    if (!display) return 0;
    const std::string B = display->name();
    fs::create_directories(dir_ / name);
    auto vesk = ChildProcess::start({vesk_program().string()},
                                    {{"DISPLAY", B},
                                     {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                     {"NO_COLOR", "1"},
                                     {"VESK_LAYOUT_FILE", (dir_ / name / "layout.tsv").string()}},
                                    dir_ / name, dir_ / (name + ".log"));
    EXPECT_TRUE(vesk);
    if (!vesk) return 0;
    EXPECT_TRUE(wait_for_screen(B, [](const Screenshot& s) { return near(s.mean(30, 285, 150, 305), ACCENT, 12); },
                                60));
    const Status connected =
        connect_from_home_screen(B, dir_ / name / "layout.tsv", "127.0.0.1:" + std::to_string(host.port()), "482913", host.code());
    EXPECT_TRUE(connected) << connected.error().describe();
    watch(B);
    const std::size_t peak = peak_kb(vesk->pid());
    std::ifstream log(dir_ / (name + ".log"));
    std::stringstream text;
    text << log.rdbuf();
    RecordProperty(name + "_peak_kb", std::to_string(peak));
    std::cout << name << ": VmHWM " << peak / 1024 << " MB\n" << text.str();
    return peak;
  }

  TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(HostileHost, OversizedKeyframesKeepTheViewerNearItsNormalPeak) {
  // A normal 1080p stream first, for the viewer's normal peak.
  std::size_t normal = 0;
  {
    LoopingHost host(keyframe(1920, 1080));
    normal = viewer_peak("normal", host, [&](const std::string&) {
      // About ten seconds of pictures after the login.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (host.frames_sent() < 150 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
      EXPECT_GE(host.frames_sent(), 150);
    });
  }
  ASSERT_GT(normal, 0u);

  // Then a host that sends 8192 × 8192 keyframes under its 1920 × 1080 monitor.
  std::size_t hostile = 0;
  {
    LoopingHost host(keyframe(8192, 8192));
    hostile = viewer_peak("hostile", host, [&](const std::string& B) {
      // The session ends, saying why, in red on the status bar.
      EXPECT_TRUE(wait_for_screen(B, [](const Screenshot& s) { return s.has_colour(170, 50, 700, 80, ERROR_RED, 30); },
                                  60))
          << "the viewer did not end the session";
      // The session is over once the viewer has closed it: nothing it
      // received is still waiting to be dealt with.
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!host.viewer_closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(host.viewer_closed()) << "the viewer did not close its connection";
    });
  }
  ASSERT_GT(hostile, 0u);
  EXPECT_LT(hostile, normal + 150 * 1024) << "normal " << normal / 1024 << " MB, hostile " << hostile / 1024 << " MB";
}

}  // namespace
}  // namespace vesk::test
