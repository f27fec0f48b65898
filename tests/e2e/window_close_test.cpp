// One close message from the window manager ends the window's event loop,
// while other threads keep asking it for frames every few milliseconds, on a
// machine kept busy beside it.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/main/glfw_shell.h"
#include "tests/e2e/window_driver.h"
#include "tests/support/xvfb_display.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* TITLE = "vesk close test";

// Spins `threads` threads until it goes.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin * 6364136223846793005ULL + 1;
        sink_.fetch_add(spin, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// What one round shares between the window, its repainting workers and the
// test thread that closes it.
struct Round {
  std::atomic<int> frames{0};
  std::atomic<bool> close_sent{false};
  // How long the workers go on after the close was sent.
  std::chrono::milliseconds after_close{0};
};

// Draws a line of text; three workers ask for a frame every millisecond or
// few until a while after the close was sent.
class RepaintingApp final : public Application {
 public:
  RepaintingApp(Toolkit& toolkit, Round& round) : round_(round) {
    for (int i = 0; i < 3; ++i) {
      workers_.emplace_back([this, i, repaint = toolkit.repaint_handle()] {
        std::optional<std::chrono::steady_clock::time_point> until;
        while (!done_.load()) {
          if (!until && round_.close_sent.load()) until = std::chrono::steady_clock::now() + round_.after_close;
          if (until && std::chrono::steady_clock::now() >= *until) return;
          repaint();
          std::this_thread::sleep_for(std::chrono::milliseconds(1 + i));
        }
      });
    }
  }
  ~RepaintingApp() override { stop_workers(); }
  RepaintingApp(const RepaintingApp&) = delete;
  RepaintingApp& operator=(const RepaintingApp&) = delete;

  void update(Toolkit&) override {
    ImGui::Begin("round");
    ImGui::Text("frame %d", round_.frames.load());
    ImGui::End();
    ++round_.frames;
  }
  void window_closed() override { stop_workers(); }

 private:
  void stop_workers() {
    done_ = true;
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  Round& round_;
  std::atomic<bool> done_{false};
  std::vector<std::thread> workers_;
};

TEST(WindowClose, OneCloseMessageEndsTheWindowWhileWorkersRepaint) {
#if defined(__SANITIZE_ADDRESS__)
  // The window runs in this process, and the software GL driver leaves
  // allocations the leak checker cannot name; the program close tests run the
  // same wake path in a child of their own under the sanitizer.
  GTEST_SKIP() << "GL driver allocations in-process under AddressSanitizer";
#endif
  auto display = XvfbDisplay::start({800, 600});
  ASSERT_TRUE(display) << display.error().describe();
  const ScopedEnv on_display("DISPLAY", display->name());
  const ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
  const CpuLoad load(4);

  const WindowOptions options{TITLE, 320, 240, 200, 150, {}, 0, true};
  constexpr int ROUNDS = 60;
  int closed = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    Round round;
    round.after_close = std::chrono::milliseconds(r % 8);
    std::atomic<bool> returned{false};
    CloseHandle unstick;
    std::atomic<bool> have_unstick{false};

    std::thread closer([&] {
      if (!wait_until([&] { return round.frames.load() >= 3; }, 120, 5ms)) {
        ADD_FAILURE() << "round " << r << ": the window never drew";
      } else {
        // Once, as a window manager's close button does.
        if (!send_delete_window(display->name(), TITLE)) ADD_FAILURE() << "round " << r << ": no window to close";
        round.close_sent = true;
        // Bounded only so that a window that sits on fails the round
        // instead of hanging the test.
        if (wait_until([&] { return returned.load(); }, 60, 5ms)) return;
        ADD_FAILURE() << "round " << r << ": the window did not close after one close message";
      }
      // Lets the loop go so the test can end.
      if (wait_until([&] { return have_unstick.load(); }, 10)) unstick();
    });

    const Status ran = run_native("vesk-close-test", options, [&](Toolkit& toolkit) {
      unstick = toolkit.close_handle();
      have_unstick = true;
      return std::make_unique<RepaintingApp>(toolkit, round);
    });
    returned = true;
    closer.join();
    ASSERT_TRUE(ran) << ran.error().describe();
    if (round.close_sent.load()) ++closed;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(closed, ROUNDS);
}

}  // namespace
}  // namespace vesk::test
