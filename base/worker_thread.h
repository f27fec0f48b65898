#pragma once

// A detached worker thread whose failure does not end the process.

#include <exception>
#include <string>
#include <thread>
#include <utility>

namespace vesk {

// Runs `body()` on a new detached thread. An exception that escapes it is
// caught on that thread and its text handed to `failed` there; the process
// goes on.
template <typename Body, typename Failed>
void start_worker(Body body, Failed failed) {
  std::thread([body = std::move(body), failed = std::move(failed)]() mutable {
    std::string what;
    try {
      std::move(body)();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "bilinmeyen hata";
    }
    failed(what);
  }).detach();
}

}  // namespace vesk
