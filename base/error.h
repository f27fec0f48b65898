#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

// A failure as a chain of context texts over an underlying cause. Only the
// outermost text is shown to users or logged; the rest is kept for tests and
// debugging.
class Error {
 public:
  explicit Error(std::string cause) { chain_.push_back(std::move(cause)); }

  // Wraps this error in a new outermost context.
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  Error context(std::string text) const& { return Error(*this).context(std::move(text)); }

  const std::string& message() const { return chain_.front(); }
  const std::string& root_cause() const { return chain_.back(); }
  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // "outer: inner: cause", for diagnostics only.
  std::string describe() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  // Adds a context text over a failure; a success passes through.
  Result context(std::string text) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(text));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

  Result context(std::string text) && {
    if (ok()) return std::move(*this);
    return std::move(error_).context(std::move(text));
  }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vesk

// Early return of a failure. The coroutine forms use co_return.
#define VESK_CONCAT_INNER(a, b) a##b
#define VESK_CONCAT(a, b) VESK_CONCAT_INNER(a, b)

#define VESK_TRY(expr)                                   \
  do {                                                   \
    auto vesk_try_result_ = (expr);                      \
    if (!vesk_try_result_) return std::move(vesk_try_result_).error(); \
  } while (0)

#define VESK_TRY_ASSIGN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                           \
  if (!tmp) return std::move(tmp).error();     \
  lhs = std::move(tmp).value()

#define VESK_TRY_ASSIGN(lhs, expr) VESK_TRY_ASSIGN_IMPL(VESK_CONCAT(vesk_try_, __LINE__), lhs, expr)

#define VESK_CO_TRY(expr)                                   \
  do {                                                      \
    auto vesk_try_result_ = (expr);                         \
    if (!vesk_try_result_) co_return std::move(vesk_try_result_).error(); \
  } while (0)

#define VESK_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                            \
  if (!tmp) co_return std::move(tmp).error();   \
  lhs = std::move(tmp).value()

#define VESK_CO_TRY_ASSIGN(lhs, expr) VESK_CO_TRY_ASSIGN_IMPL(VESK_CONCAT(vesk_try_, __LINE__), lhs, expr)
