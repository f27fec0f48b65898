#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vesk {

// A value or a typed error. The audit trail reports structured errors
// (a chain position, a JSON reader message) that callers match on, which the
// text-only vesk::Error chain cannot carry.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  static_assert(!std::is_same_v<T, E>, "value and error types must differ");

  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit
  // Anything that converts to the error, e.g. one alternative of an error variant.
  template <typename U>
  requires(!std::is_same_v<std::remove_cvref_t<U>, E> && !std::is_convertible_v<U&&, T> &&
           std::is_convertible_v<U&&, E>) Expected(U&& error)  // NOLINT: implicit
      : state_(std::in_place_index<1>, E(std::forward<U>(error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

}  // namespace vesk
