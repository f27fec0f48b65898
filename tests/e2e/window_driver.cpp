/*
 * Drives a desktop program from outside, as a user at the screen would, for the end-to-end tests.
 * Child processes are spawned with a merged environment, and X command-line tools supply clicks,
 * keystrokes and screen pictures. The program under test reports what it has drawn in a
 * tab-separated layout file; the input helpers poll that file for a widget, then aim the pointer
 * at its centre. Closing a window goes straight through xcb instead of a tool. Failures come back
 * as an Error, a false or a -1, so the calling test decides what to do with them.
 */
#include "tests/e2e/window_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

namespace vesk::test {
namespace {

// Starts from this process's own variables and lets `extra` win on a clash, since the map keeps
// one value per name. The split is at the first '=', so "A=b=c" gives the name A and the value
// "b=c".
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The result points into the buffers of `strings`, so that vector has to stay alive and unchanged
// until the spawn call has returned. The closing null is how the spawn call finds the end of the
// list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env,
                                         const std::filesystem::path& cwd, const std::filesystem::path& output) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = merged_environment(env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(vars);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added. Changing directory first makes a
  // relative `output` resolve inside `cwd`, and copying 1 onto 2 after the open sends both streams
  // to one file with a shared offset, so neither overwrites the other.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The posix_spawn calls return the error number itself and do not set errno, so the message is
  // built from `rc`.
  if (rc != 0) return Error(std::strerror(rc)).context("cannot start " + args[0]);
  return ChildProcess(pid);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A -1 alone does not say whether the child is still there; `pid_` still being positive does.
  // Only then is SIGKILL sent, and the blocking waitpid after it collects the child so that no
  // zombie stays behind.
  if (wait_exit(3.0) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Finding the child gone also reaps it and drops its status, so a later wait_exit can only return
// -1. Where the exit status matters, call wait_exit alone.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Polls every 20 ms and returns -1 if the time runs out or the child was already reaped. A child
// killed by a signal gives 128 plus its number, as a shell does: SIGTERM is 15, so 143. A child
// that exits with 143 by itself looks the same. The status is checked before the deadline, so even
// a limit of 0 looks once.
int ChildProcess::wait_exit(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (pid_ > 0) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

Result<std::string> run_output(const std::vector<std::string>& argv, const std::string& display) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe");
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = merged_environment({{"DISPLAY", display}});
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(vars);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end, or the read loop below would never see the end of the
  // output. The loop also has to come before waitpid: a child with more output than the pipe holds
  // blocks until somebody reads it.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error(std::strerror(rc)).context("cannot start " + args[0]);
  }
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error(args[0] + " failed");
  return out;
}

// The rectangle excludes x1 and y1 and is trimmed to the picture, so one wholly outside it gives
// false. The tolerance is inclusive and applies to each channel separately: with 10, a red of 200
// matches 190 to 210.
bool Screenshot::has_colour(int x0, int y0, int x1, int y1, Pixel c, int tolerance) const {
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
      const Pixel p = at(x, y);
      if (std::abs(p.r - c.r) <= tolerance && std::abs(p.g - c.g) <= tolerance && std::abs(p.b - c.b) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

Screenshot::Pixel Screenshot::mean(int x0, int y0, int x1, int y1) const {
  long r = 0, g = 0, b = 0, n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Pixel p = at(x, y);
      r += p.r;
      g += p.g;
      b += p.b;
      ++n;
    }
  }
  // An empty rectangle counts as black, which also avoids dividing by zero. Otherwise the division
  // drops the fraction: reds of 10 and 11 average to 10.
  if (n == 0) return {0, 0, 0};
  return {static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
}

Result<Screenshot> take_screenshot(const std::string& display, const std::filesystem::path& scratch) {
  const std::filesystem::path raw = scratch / "screen.rgb";
  VESK_TRY_ASSIGN(const std::string size,
                  run_output({"xdpyinfo", "-display", display}, display));
  const auto at = size.find("dimensions:");
  if (at == std::string::npos) return Error("no screen size");
  Screenshot shot;
  if (std::sscanf(size.c_str() + at, "dimensions: %dx%d", &shot.width, &shot.height) != 2) {
    return Error("no screen size");
  }
  // The raw RGB file has no header, which is why the size was asked of xdpyinfo first. At three
  // bytes a pixel, a 640x480 screen has to give exactly 921600 bytes; the check below refuses
  // anything else.
  VESK_TRY(run_output({"import", "-display", display, "-window", "root", "-depth", "8", "rgb:" + raw.string()},
                      display));
  std::ifstream in(raw, std::ios::binary);
  shot.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (shot.rgb.size() != static_cast<std::size_t>(shot.width) * shot.height * 3) return Error("short screenshot");
  return shot;
}

// Found from the running test's own binary, not the working directory: a test at
// build/tests/some_test leads to build/app/vesk.
std::filesystem::path vesk_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "app" / "vesk";
}

// A file that does not exist yet gives an empty list, so callers can poll before the program has
// written anything.
std::vector<LayoutItem> read_layout(const std::filesystem::path& path) {
  std::vector<LayoutItem> items;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Seven tab-ended fields come first and the rest of the line is the text, which may therefore
    // hold tabs itself. A line with fewer than seven tabs, such as one only partly written, is
    // skipped.
    for (int i = 0; i < 7; ++i) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) break;
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 7) continue;
    LayoutItem item{fields[0], fields[1], fields[2], std::atoi(fields[3].c_str()), std::atoi(fields[4].c_str()),
                    std::atoi(fields[5].c_str()), std::atoi(fields[6].c_str()), line.substr(start)};
    items.push_back(std::move(item));
  }
  return items;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: state is field 3,
  // utime and stime are fields 14 and 15.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

// The widget `id` (with text starting `text`) once the window has drawn it.
Result<LayoutItem> wait_for_item(const std::filesystem::path& layout, const std::string& id,
                                 const std::string& text = {}) {
  std::optional<LayoutItem> found;
  // The file is read afresh on each poll, for up to 30 seconds, and the first match wins.
  // `rfind(text, 0) == 0` tests for a prefix, so an empty `text` accepts whatever the widget says.
  // The outcome is read from `found`, not from the return value.
  wait_until(
      [&] {
        for (LayoutItem& item : read_layout(layout)) {
          if (item.id == id && item.text.rfind(text, 0) == 0) {
            found = std::move(item);
            return true;
          }
        }
        return false;
      },
      30);
  if (!found) return Error(id + " " + text + " never drawn");
  return *found;
}

}  // namespace

Status click_item(const std::string& display, const std::filesystem::path& layout, const std::string& id) {
  VESK_TRY_ASSIGN(const LayoutItem item, wait_for_item(layout, id));
  // The short sleep between move and click gives the window time to take in the new pointer
  // position before the button goes down.
  VESK_TRY(run_output({"xdotool", "mousemove", std::to_string(item.centre_x()), std::to_string(item.centre_y()),
                       "sleep", "0.2", "click", "1"},
                      display));
  return ok_status();
}

Status type_into(const std::string& display, const std::filesystem::path& layout, const std::string& id,
                 const std::string& text) {
  VESK_TRY(click_item(display, layout, id));
  // The click only asks for the focus. Keys go to whatever holds it, so typing waits until the
  // layout shows an "editing" item whose text starts with this field's id.
  VESK_TRY(wait_for_item(layout, "editing", id));
  VESK_TRY(run_output({"xdotool", "type", "--delay", "20", text}, display));
  return ok_status();
}

Status connect_from_home_screen(const std::string& display, const std::filesystem::path& layout,
                                const std::string& address, const std::string& password, const std::string& code) {
  VESK_TRY(type_into(display, layout, "direct_address", address));
  VESK_TRY(type_into(display, layout, "direct_password", password));
  VESK_TRY(type_into(display, layout, "direct_pin", code));
  // Success means the button was clicked, not that a connection was made; the caller has to wait
  // for that itself.
  return click_item(display, layout, "direct_connect");
}

bool send_delete_window(const std::string& display, const std::string& title) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(xcb_connect(display.c_str(), nullptr),
                                                                 &xcb_disconnect);
  if (xcb_connection_has_error(c.get())) return false;
  const auto atom = [&](const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c.get(), xcb_intern_atom(c.get(), 0, std::strlen(name), name), nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  };
  const xcb_atom_t protocols = atom("WM_PROTOCOLS");
  const xcb_atom_t delete_window = atom("WM_DELETE_WINDOW");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
      xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), &std::free);
  if (!tree) return false;
  bool sent = false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> name(
        xcb_get_property_reply(
            c.get(), xcb_get_property(c.get(), 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr),
        &std::free);
    if (!name) continue;
    const std::string text(static_cast<const char*>(xcb_get_property_value(name.get())),
                           static_cast<std::size_t>(xcb_get_property_value_length(name.get())));
    // Only direct children of the first screen's root are looked at, and the title has to match
    // exactly. Each window that matches gets a message.
    if (text != title) continue;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = children[i];
    event.type = protocols;
    event.data.data32[0] = delete_window;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, whatever events it has selected.
    xcb_send_event(c.get(), 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    sent = true;
  }
  // A round trip: the server has dealt with the message before this client
  // goes, which would otherwise let it drop what it had not read yet.
  std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
  return sent;
}

}  // namespace vesk::test
