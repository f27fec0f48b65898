/*
 * Starts an Xvfb server as a child process, learns its display number through a pipe and runs
 * programs against it. An XvfbDisplay owns the child's pid and ends the process when destroyed,
 * while ScopedEnv changes a variable of the test process and puts it back. The test fixture joins
 * the two: the server comes up first, then DISPLAY points to it, and teardown goes the other way.
 */
#include "tests/support/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace vesk::test {
namespace {

// Xvfb writes its display number to this descriptor once it accepts clients.
constexpr int kDisplayFd = 3;
constexpr int kStartTimeoutMs = 15000;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns one descriptor; -1 means none, so reset() may be called again.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The pointers refer into args, which must outlive the result and stay unchanged. The closing null
// is what the spawn calls use to find the end.
std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child, killing it after the timeout.
int wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // The caller sees -1 as a failure, since WIFEXITED is false for it.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Reaps the killed child so that it does not stay a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<XvfbDisplay> XvfbDisplay::start(XvfbOptions options) {
  int fds[2];
  // Close-on-exec keeps both ends out of spawned programs; only the copy made on kDisplayFd
  // reaches Xvfb.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error(errno_text("pipe"));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), kDisplayFd);
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> args = {
      "Xvfb",      "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
      "-nolisten", "tcp",       "-noreset",                 "+extension", "RANDR"};
  auto argv = c_argv(args);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, "Xvfb", actions.get(), nullptr, argv.data(), environ); rc != 0) {
    return Error(std::string("Xvfb could not be started: ") + std::strerror(rc));
  }
  // With the parent's copy closed, the read below returns 0 once Xvfb exits, instead of waiting
  // for the timeout.
  write_end.reset();
  // Takes ownership of the pid now, so each error return below also stops the server.
  XvfbDisplay display(pid, "");

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  for (;;) {
    // Recomputed on every round, so interrupted or partial reads do not extend the 15 seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("Xvfb did not report a display in time");
    pollfd p{read_end.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Error("Xvfb did not report a display in time");
    char buf[32];
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("Xvfb exited before reporting a display");
    // The number may arrive in pieces, so reading goes on until the newline: "1" and then "7\n"
    // become ":17".
    number.append(buf, static_cast<size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  number.erase(number.find('\n'));
  display.name_ = ":" + number;
  return display;
}

XvfbDisplay::XvfbDisplay(XvfbDisplay&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), name_(std::move(other.name_)) {}

// Stops the server held so far before taking over the other one. The source is left with pid -1,
// so its destructor does nothing.
XvfbDisplay& XvfbDisplay::operator=(XvfbDisplay&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

XvfbDisplay::~XvfbDisplay() { stop(); }

void XvfbDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives the server 5 seconds to end after SIGTERM before wait_exit kills it.
  wait_exit(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

Status XvfbDisplay::run(const std::vector<std::string>& argv) const {
  if (argv.empty()) return Error("no program given");
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops the inherited entry so that the child sees a single DISPLAY, the one added below.
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("DISPLAY=" + name_);
  auto envp = c_argv(env_strings);
  std::vector<std::string> args = argv;
  auto cargv = c_argv(args);

  SpawnActions actions;
  // Standard error is left alone, so the program's complaints still reach the test output.
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, argv[0].c_str(), actions.get(), nullptr, cargv.data(), envp.data());
      rc != 0) {
    return Error(argv[0] + " could not be started: " + std::strerror(rc));
  }
  int status = wait_exit(pid, std::chrono::seconds(30));
  // The message shows the raw wait status: exit code 1 appears as 256, a kill after the 30 seconds
  // as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error(argv[0] + " failed with status " + std::to_string(status));
  }
  return ok_status();
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copies the old value, because setenv may invalidate the pointer. An unset variable leaves old_
  // empty and is unset again at the end.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void XvfbTest::SetUp() {
  auto started = XvfbDisplay::start(xvfb_options());
  ASSERT_TRUE(started.ok()) << started.error().describe();
  display_.emplace(std::move(started).value());
  env_.emplace("DISPLAY", display_->name());
}

void XvfbTest::TearDown() {
  // Restores DISPLAY before the server goes, so the variable does not name a stopped display.
  env_.reset();
  display_.reset();
}

}  // namespace vesk::test
