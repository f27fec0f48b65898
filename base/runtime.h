#pragma once

// The asynchronous runtime every network mode runs on: an io_context driven by
// a pool of worker threads, tasks that can be aborted, sleeps, timeouts and
// races between awaitables.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/wait_list.h"

namespace vesk {

// True on a worker thread of any Runtime. Blocking channel operations refuse
// to run there, since they would stall the tasks sharing that worker.
bool on_runtime_thread();

// Stops the program when called from a runtime worker: blocking there is a bug.
void assert_not_on_runtime_thread(const char* what);

// A multi-thread runtime. The thread that builds it blocks on one top-level task
// with `block_on`; destroying it stops the workers and drops every task that is
// still pending.
class Runtime {
 public:
  // `threads` = 0 picks the number of hardware threads. Fails when the
  // workers cannot be started; the text is the system's.
  static Result<std::unique_ptr<Runtime>> create(std::size_t threads = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t thread_count() const { return workers_.size(); }

  // Runs `task` on the workers and waits for its result on the calling thread,
  // which must not be one of this runtime's workers. Exceptions propagate.
  template <typename T>
  T block_on(asio::awaitable<T> task);

 private:
  Runtime() = default;

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> task) {
  assert_not_on_runtime_thread("Runtime::block_on");
  // The wrapper keeps T free of co_spawn's default-constructible requirement.
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Stored> out;
  auto run = [](asio::awaitable<T> t, std::optional<Stored>& o) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      o.emplace();
    } else {
      auto value = co_await std::move(t);
      o.emplace(std::move(value));
    }
  };
  asio::co_spawn(context_, run(std::move(task), out), asio::use_future).get();
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

// Handle of a spawned task. Dropping it detaches the task; `abort` cancels the
// operation it waits on and ends it at its next suspension.
template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // Safe from any thread, any number of times, also after the task ended.
  void abort() const;
  bool is_finished() const;
  // std::monostate stands for a void result.
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  // The task's value; none when it was aborted or ended with an exception.
  asio::awaitable<std::optional<Value>> join() const;

 private:
  template <typename U>
  friend TaskHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);

  using Stored = Value;
  struct State {
    explicit State(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal signal;
    std::mutex mutex;
    bool finished = false;
    std::optional<Stored> result;
    WaitList done;
  };
  std::shared_ptr<State> state_;
};

// The io_context executor underneath `executor` (which may be a strand).
asio::io_context::executor_type context_executor(const asio::any_io_executor& executor);

// Starts `task` on a strand of its own on the runtime behind `executor`.
template <typename T>
TaskHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  using State = typename TaskHandle<T>::State;
  auto state = std::make_shared<State>(asio::make_strand(context_executor(executor)));
  auto run = [](std::shared_ptr<State> s, asio::awaitable<T> t) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(t);
      std::lock_guard lock(s->mutex);
      s->result.emplace();
    } else {
      auto value = co_await std::move(t);
      std::lock_guard lock(s->mutex);
      s->result.emplace(std::move(value));
    }
  };
  // An aborted task ends with operation_aborted and leaves `result` empty.
  auto finish = [state](std::exception_ptr) {
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->done.notify_all();
  };
  asio::co_spawn(state->strand, run(state, std::move(task)),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
  TaskHandle<T> handle;
  handle.state_ = std::move(state);
  return handle;
}

template <typename T>
void TaskHandle<T>::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    state->signal.emit(asio::cancellation_type::terminal);
  });
}

template <typename T>
bool TaskHandle<T>::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

template <typename T>
asio::awaitable<std::optional<typename TaskHandle<T>::Value>> TaskHandle<T>::join() const {
  if (!state_) co_return std::nullopt;
  auto state = state_;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) co_return std::move(state->result);
    }
    co_await state->done.wait(state->mutex, [&] { return state->finished; });
  }
}

// Waits `duration` on the current executor; aborting the task ends the wait.
asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

// Runs `task` for at most `limit`; none when the limit passed first (the task
// is then cancelled and dropped).
template <typename T>
asio::awaitable<std::optional<T>> timeout(std::chrono::steady_clock::duration limit,
                                          asio::awaitable<T> task) {
  using asio::experimental::awaitable_operators::operator||;
  auto outcome = co_await (std::move(task) || sleep(limit));
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

asio::awaitable<bool> timeout(std::chrono::steady_clock::duration limit,
                              asio::awaitable<void> task);

// Waits for whichever of two awaitables completes first and cancels the other.
// When both are ready together either may win. The variant's index names the
// winner (std::monostate stands for a void result).
template <typename A, typename B>
auto first_of(asio::awaitable<A> a, asio::awaitable<B> b) {
  using asio::experimental::awaitable_operators::operator||;
  return std::move(a) || std::move(b);
}

}  // namespace vesk
