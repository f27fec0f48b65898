/*
 * Blocks the stop signals and reads them on a watching thread, which either asks the window to
 * close or ends the process. The mutex guards the first signal's number and the close function, so
 * a signal and a change of window are handled one after the other.
 */
#include "app/src/main/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/process_exit.h"

namespace vesk {
namespace {

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

Error system_error(const char* what) { return Error(std::strerror(errno)).context(what); }

}  // namespace

Result<std::unique_ptr<StopSignals>> StopSignals::block() {
  const sigset_t set = stop_set();
  // Made before the mask changes, so a failure here leaves the signals as they were.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC));
  if (!wake) return system_error("eventfd");
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error(std::strerror(rc)).context("sinyaller engellenemedi");
  }
  UniqueFd signals(signalfd(-1, &set, SFD_CLOEXEC));
  if (!signals) {
    // Built before the unblocking call so that errno still belongs to signalfd.
    const Error failed = system_error("signalfd");
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return failed;
  }
  std::unique_ptr<StopSignals> watching(new StopSignals(std::move(signals), std::move(wake)));
  watching->thread_ = std::thread([self = watching.get()] { self->run(); });
  return watching;
}

StopSignals::~StopSignals() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  // Makes the eventfd readable, which wakes run() from a poll that has no timeout; without it the
  // join could wait forever.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

void StopSignals::close_window_with(std::function<void()> close) {
  std::unique_lock lock(mutex_);
  close_ = std::move(close);
  // Runs under the mutex, so `close` must not call back into this object.
  if (received_ != 0 && close_) close_();
}

void StopSignals::window_gone() {
  std::lock_guard lock(mutex_);
  close_ = nullptr;
}

int StopSignals::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void StopSignals::on_signal(int signo) {
  std::lock_guard lock(mutex_);
  const bool first = received_ == 0;
  if (first) received_ = signo;
  // The status uses the first signal's number: SIGTERM, 15, gives 143.
  if (!close_) exit_leaving_workers(signal_exit_status(received_));
  // Later signals do not call `close_` again.
  if (first) close_();
}

void StopSignals::run() {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    const ssize_t got = ::read(signals_.get(), &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) on_signal(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace vesk
