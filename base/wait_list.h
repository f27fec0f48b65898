#pragma once

// Parking for coroutines that wait on state guarded by a plain mutex. The
// waker may be any thread; a waiter may be cancelled (task abort, lost race).

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace vesk {

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Returns when `ready()` (evaluated with `mutex` held) is true, or after a
  // notify that may have made it true; callers re-check under their lock.
  // Throws asio's operation_aborted when the waiting task is cancelled.
  template <typename Ready>
  asio::awaitable<void> wait(std::mutex& mutex, Ready ready);

  // Wakes every parked waiter. Call with the owner's mutex held.
  void notify_all() {
    for (Wake* w : waiters_) w->try_send(std::error_code{}, true);
  }

 private:
  // Capacity 1: a wake that lands between registration and the wait is kept.
  using Wake = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

  std::vector<Wake*> waiters_;
};

template <typename Ready>
asio::awaitable<void> WaitList::wait(std::mutex& mutex, Ready ready) {
  auto executor = co_await asio::this_coro::executor;
  Wake wake(executor, 1);
  {
    std::lock_guard lock(mutex);
    if (ready()) co_return;
    waiters_.push_back(&wake);
  }
  struct Unregister {
    WaitList* list;
    std::mutex* mutex;
    Wake* wake;
    ~Unregister() {
      std::lock_guard lock(*mutex);
      std::erase(list->waiters_, wake);
    }
  } unregister{this, &mutex, &wake};
  co_await wake.async_receive(asio::use_awaitable);
}

}  // namespace vesk
