#pragma once

// The signals that ask the program to end (SIGTERM, SIGINT, SIGHUP) are read
// from a descriptor on a thread of their own instead of ending the process
// at once, so the program can first end its sessions on the record. While
// there is no window to close (before it exists, after it has gone) a stop
// signal ends the process at once: no session is open then.

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vesk {

// The exit status of a program that ended because of signal `signo`.
constexpr int signal_exit_status(int signo) { return 128 + signo; }

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // it starts afterwards, and starts watching them: call it before any other
  // thread exists. Fails when no descriptor can be had; the signals then
  // keep their default action.
  static Result<std::unique_ptr<StopSignals>> block();

  // Stops the watching thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // From now on a stop signal calls `close` (on the watching thread) instead
  // of ending the process; a signal that came before is handed over at once.
  void close_window_with(std::function<void()> close);
  // The window has gone: a stop signal ends the process at once again (one
  // that came before is the caller's to look at, see received()).
  void window_gone();
  // The first stop signal's number; 0 while none came.
  int received() const;

 private:
  StopSignals(UniqueFd signals, UniqueFd wake) : signals_(std::move(signals)), wake_(std::move(wake)) {}
  void run();
  void on_signal(int signo);

  UniqueFd signals_;
  UniqueFd wake_;  // written once to end the watching thread
  mutable std::mutex mutex_;
  int received_ = 0;
  std::function<void()> close_;
  std::thread thread_;
};

}  // namespace vesk
