#pragma once

// Drives real program windows on a test's Xvfb displays: start programs
// there, take screenshots, read command output.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace vesk::test {

// A program started by the test, stopped (TERM, then KILL) and reaped when
// the value goes.
class ChildProcess {
 public:
  static Result<ChildProcess> start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                    const std::filesystem::path& cwd, const std::filesystem::path& output);
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running();
  pid_t pid() const { return pid_; }
  // Waits up to `seconds` for the program to end; its exit status, or -1.
  int wait_exit(double seconds);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// Looks at `ready` every `poll` until it holds or `seconds` have passed;
// its last answer. The bound only keeps a fault from hanging the test.
template <typename Ready>
bool wait_until(Ready&& ready, double seconds, std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(poll);
  }
  return ready();
}

// Standard output of a program run against `display`, after it ended.
Result<std::string> run_output(const std::vector<std::string>& argv, const std::string& display);

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // row by row from the top

  struct Pixel {
    int r, g, b;
  };
  Pixel at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Whether any pixel inside the rectangle is within `tolerance` of the colour.
  bool has_colour(int x0, int y0, int x1, int y1, Pixel colour, int tolerance) const;
  // Mean colour of a rectangle.
  Pixel mean(int x0, int y0, int x1, int y1) const;
};

// The whole root window of `display`.
Result<Screenshot> take_screenshot(const std::string& display, const std::filesystem::path& scratch);

// The `vesk` program next to this test program's build tree.
std::filesystem::path vesk_program();

// One widget as the window last drew it (the file VESK_LAYOUT_FILE names).
struct LayoutItem {
  std::string window;
  std::string section;
  std::string id;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;

  int centre_x() const { return (x0 + x1) / 2; }
  int centre_y() const { return (y0 + y1) / 2; }
};

// The items of the window's last drawn frame; empty while there is no file.
std::vector<LayoutItem> read_layout(const std::filesystem::path& path);

// Points at the widget `id` of the window on `display` whose layout file is
// `layout` once it is drawn, and clicks it.
Status click_item(const std::string& display, const std::filesystem::path& layout, const std::string& id);

// Clicks the text field `id`, waits until the window takes typing there, then
// types `text` with xdotool.
Status type_into(const std::string& display, const std::filesystem::path& layout, const std::string& id,
                 const std::string& text);

// Fills the home screen's connect form of a `vesk` window on `display` and
// presses connect.
Status connect_from_home_screen(const std::string& display, const std::filesystem::path& layout,
                                const std::string& address, const std::string& password, const std::string& code);

// CPU time (user + system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid);

// What a window manager's close button sends: WM_DELETE_WINDOW to every
// top-level window named `title`. False when there was none.
bool send_delete_window(const std::string& display, const std::string& title);

}  // namespace vesk::test
