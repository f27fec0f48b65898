#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vesk::test {

struct XvfbOptions {
  uint32_t width = 1280;
  uint32_t height = 1024;
};

// A private Xvfb server (depth 24, RandR, no TCP, no reset when the last
// client leaves, so RandR monitors set by one client stay). The server picks
// a free display number itself, so parallel tests never collide. Stopped and
// reaped when the value goes.
class XvfbDisplay {
 public:
  static Result<XvfbDisplay> start(XvfbOptions options = {});

  XvfbDisplay(XvfbDisplay&& other) noexcept;
  XvfbDisplay& operator=(XvfbDisplay&& other) noexcept;
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;
  ~XvfbDisplay();

  // ":N", the value for DISPLAY.
  const std::string& name() const { return name_; }

  // Runs a program (looked up on PATH) against this display and waits for it;
  // fails unless it exits with status 0. For xrandr, setxkbmap, xdotool.
  Status run(const std::vector<std::string>& argv) const;

 private:
  XvfbDisplay(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  void stop();

  pid_t pid_ = -1;
  std::string name_;
};

// Sets an environment variable for the lifetime of the value, then puts the
// old value (or its absence) back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Test fixture: each test gets its own Xvfb with DISPLAY pointing at it.
// Override xvfb_options() for another screen size.
class XvfbTest : public ::testing::Test {
 protected:
  virtual XvfbOptions xvfb_options() const { return {}; }
  void SetUp() override;
  void TearDown() override;

  const XvfbDisplay& display() const { return *display_; }

 private:
  std::optional<XvfbDisplay> display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vesk::test
