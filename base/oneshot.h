#pragma once

// One value, sent at most once, from any thread to a runtime task. The
// receiver learns whether a value came or the sender was dropped without one:
// a cancel treats both as fired, an approval treats the latter as no answer.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/wait_list.h"

namespace vesk {

// The payload of a signal that carries nothing.
using Unit = std::monostate;

namespace detail {

template <typename T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without a value
  bool receiver_alive = true;
  WaitList waiters;
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Consumes the sender. False when the receiver is already gone.
  bool send(T value) && {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    state->waiters.notify_all();
    if (!state->receiver_alive) return false;
    state->value.emplace(std::move(value));
    return true;
  }

  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_done = true;
    state_->waiters.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { drop(); }

  // Waits for the sender: its value, or none when it was dropped without one
  // (or the value was already taken). A lost race leaves the value in place.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    co_await state->waiters.wait(state->mutex, [&] { return state->sender_done; });
    std::lock_guard lock(state->mutex);
    std::optional<T> value = std::move(state->value);
    state->value.reset();
    co_return value;
  }

  // Never waits: true when the sender has sent or is gone.
  bool is_fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_done;
  }

 private:
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vesk
