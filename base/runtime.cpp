#include "base/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vesk {
namespace {

// Marks the calling thread as a runtime worker for its whole life.
thread_local bool this_thread_is_worker = false;

}  // namespace

bool on_runtime_thread() { return this_thread_is_worker; }

void assert_not_on_runtime_thread(const char* what) {
  if (!this_thread_is_worker) return;
  std::fprintf(stderr, "%s: blocking call on a runtime worker thread\n", what);
  std::abort();
}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t threads) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->work_.emplace(runtime->context_.get_executor());
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      runtime->workers_.emplace_back([ctx = &runtime->context_] {
        this_thread_is_worker = true;
        ctx->run();
      });
    }
  } catch (const std::system_error& e) {
    return Error(e.what());  // the destructor joins the workers already started
  }
  return runtime;
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  // Pending handlers (and the suspended tasks they own) are destroyed with the
  // context, on this thread.
}

asio::io_context::executor_type context_executor(const asio::any_io_executor& executor) {
  using Inner = asio::io_context::executor_type;
  if (const auto* strand = executor.target<asio::strand<Inner>>()) return strand->get_inner_executor();
  if (const auto* inner = executor.target<Inner>()) return *inner;
  // Every executor of ours comes from a Runtime; anything else is a bug.
  std::fprintf(stderr, "context_executor: executor not from a Runtime\n");
  std::abort();
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> task) {
  using asio::experimental::awaitable_operators::operator||;
  auto outcome = co_await (std::move(task) || sleep(limit));
  co_return outcome.index() == 0;
}

}  // namespace vesk
