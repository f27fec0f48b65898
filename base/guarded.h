#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vesk {

// A value behind its own mutex, locked only to copy, replace or briefly
// touch it. Shared between the window and the network side.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    if (on_set_) on_set_();
  }
  // Called after every set(), outside the lock. Install it before the value
  // is shared with another thread.
  void on_set(std::function<void()> listener) { on_set_ = std::move(listener); }
  // Runs `f` on the value with the lock held; keep `f` short.
  template <typename F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <typename F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  std::function<void()> on_set_;
};

template <typename T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

}  // namespace vesk
