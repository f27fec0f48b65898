/*
 * Wraps an eventfd as a wake-up signal: wake() adds one to its counter, making it readable, and
 * clear() resets it, so several wakes merge into one.
 */
#include "app/src/main/window_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vesk {

Result<std::shared_ptr<WindowWake>> WindowWake::create() {
  UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Error(std::strerror(errno)).context("eventfd");
  return std::shared_ptr<WindowWake>(new WindowWake(std::move(fd)));
}

void WindowWake::wake() const {
  const std::uint64_t one = 1;
  // Full only after 2^64 - 2 wake-ups nobody took: it stays readable then.
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void WindowWake::clear() const {
  std::uint64_t count = 0;
  // Non-blocking: with no wake pending, the read fails at once.
  [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace vesk
