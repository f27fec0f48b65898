#pragma once

// Multi-producer, single-consumer channels usable from runtime tasks and from
// plain threads alike. The channel closes when every Sender is gone (the
// receiver then drains what is queued) or when the Receiver is gone (sends
// fail from then on).

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.h"
#include "base/wait_list.h"

namespace vesk {

enum class TrySend { Sent, Full, Closed };
enum class TryReceive { Received, Empty, Closed };

namespace detail {

template <typename T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
  bool closed_for_send() const { return !receiver_alive; }
  bool closed_for_receive() const { return senders == 0; }
  void changed() {
    readers.notify_all();
    writers.notify_all();
    blocking.notify_all();
  }
  // The polling receiver's wake-up once it is due (a value queued or the
  // channel closed for receiving). Taken under the lock, called after it.
  std::function<void()> take_due_wake() {
    if (!on_ready || (queue.empty() && !closed_for_receive())) return {};
    return std::exchange(on_ready, nullptr);
  }

  const std::size_t capacity;  // 0 = unbounded
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList readers;
  WaitList writers;
  std::condition_variable blocking;
  std::function<void()> on_ready;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Never waits: a full bounded channel answers Full and keeps `value` out.
  TrySend try_send(T value) {
    return try_send_or_fold(std::move(value), [](T&, T&) { return false; });
  }

  // As try_send, but first offers `value` to `fold(newest, value)` with the
  // newest value still queued: when it answers true the value is folded in
  // and takes no room. `beyond_bound` lets this value in while fewer than
  // capacity + beyond_bound values wait.
  template <typename Fold>
  TrySend try_send_or_fold(T value, Fold&& fold, std::size_t beyond_bound = 0) {
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed_for_send()) return TrySend::Closed;
      if (!state_->queue.empty() && fold(state_->queue.back(), value)) return TrySend::Sent;
      if (state_->capacity != 0 && state_->queue.size() >= state_->capacity + beyond_bound) return TrySend::Full;
      state_->queue.push_back(std::move(value));
      state_->changed();
      wake = state_->take_due_wake();
    }
    if (wake) wake();
    return TrySend::Sent;
  }

  // Waits for room in a bounded channel. False when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto state = state_;
    for (;;) {
      bool sent = false;
      std::function<void()> wake;
      {
        std::lock_guard lock(state->mutex);
        if (state->closed_for_send()) co_return false;
        if (!state->full()) {
          state->queue.push_back(std::move(value));
          state->changed();
          wake = state->take_due_wake();
          sent = true;
        }
      }
      if (wake) wake();
      if (sent) co_return true;
      co_await state->writers.wait(state->mutex, [&] {
        return state->closed_for_send() || !state->full();
      });
    }
  }

  // For plain threads only: blocks until there is room. False when the
  // receiver is gone.
  bool blocking_send(T value) {
    assert_not_on_runtime_thread("Sender::blocking_send");
    std::function<void()> wake;
    {
      std::unique_lock lock(state_->mutex);
      state_->blocking.wait(lock, [&] { return state_->closed_for_send() || !state_->full(); });
      if (state_->closed_for_send()) return false;
      state_->queue.push_back(std::move(value));
      state_->changed();
      wake = state_->take_due_wake();
    }
    if (wake) wake();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed_for_send();
  }

  // True once the receiver has taken everything sent so far.
  bool drained() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty();
  }

 private:
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) {
        state_->changed();
        wake = state_->take_due_wake();
      }
    }
    state_.reset();
    if (wake) wake();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; none once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto value = take_locked()) co_return value;
        if (state->closed_for_receive()) co_return std::nullopt;
      }
      co_await state->readers.wait(state->mutex, [&] {
        return !state->queue.empty() || state->closed_for_receive();
      });
    }
  }

  // For plain threads only: blocks until a value arrives or the channel closes.
  std::optional<T> blocking_receive() {
    assert_not_on_runtime_thread("Receiver::blocking_receive");
    std::unique_lock lock(state_->mutex);
    state_->blocking.wait(lock, [&] {
      return !state_->queue.empty() || state_->closed_for_receive();
    });
    return take_locked();
  }

  // For plain threads only: like blocking_receive, but gives up after
  // `limit` with Empty. `out` is filled on Received.
  TryReceive blocking_receive_for(std::optional<T>& out, std::chrono::steady_clock::duration limit) {
    assert_not_on_runtime_thread("Receiver::blocking_receive_for");
    std::unique_lock lock(state_->mutex);
    state_->blocking.wait_for(lock, limit, [&] {
      return !state_->queue.empty() || state_->closed_for_receive();
    });
    out = take_locked();
    if (out) return TryReceive::Received;
    return state_->closed_for_receive() ? TryReceive::Closed : TryReceive::Empty;
  }

  // Never waits. `out` is filled on Received.
  TryReceive try_receive(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    out = take_locked();
    if (out) return TryReceive::Received;
    return state_->closed_for_receive() ? TryReceive::Closed : TryReceive::Empty;
  }

  // Never waits, for a consumer that polls instead of awaiting. On Empty,
  // `wake` is called once, from the thread that queues the next value or
  // closes the channel (outside the channel's lock); a later call replaces
  // it.
  TryReceive try_receive_or_wake(std::optional<T>& out, std::function<void()> wake) {
    std::lock_guard lock(state_->mutex);
    out = take_locked();
    if (out) return TryReceive::Received;
    if (state_->closed_for_receive()) return TryReceive::Closed;
    state_->on_ready = std::move(wake);
    return TryReceive::Empty;
  }

  // Refuses further sends; values already queued stay receivable. A pending
  // wake-up is dropped.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->on_ready = nullptr;
    state_->changed();
  }

 private:
  std::optional<T> take_locked() {
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->changed();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (> 0) values.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vesk
