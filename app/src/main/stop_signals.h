#pragma once

// The signals that ask the program to end (SIGTERM, SIGINT, SIGHUP) are read
// from a descriptor on a thread of their own instead of ending the process
// at once, so the program can first end its sessions on the record.

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vesk {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, and so in every thread
  // it starts afterwards: call it before any other thread exists. Fails when
  // no descriptor can be had; the signals then keep their default action.
  static Result<std::unique_ptr<StopSignals>> block();

  // Stops the watching thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Calls `on_signal` with the signal's number, on the watching thread, for
  // every signal that arrives from now on (or arrived since block()). Once.
  void watch(std::function<void(int signo)> on_signal);

 private:
  StopSignals(UniqueFd signals, UniqueFd wake) : signals_(std::move(signals)), wake_(std::move(wake)) {}
  void run(const std::function<void(int)>& on_signal) const;

  UniqueFd signals_;
  UniqueFd wake_;  // written once to end the watching thread
  std::thread thread_;
};

}  // namespace vesk
