/*
 * Exercises tasks, timeouts, channels and oneshots on a real runtime, from coroutines and from
 * plain threads. Most tests hand one top-level coroutine to block_on, which holds the test thread
 * until it ends, so locals captured by reference outlive their use. Checks inside coroutines are
 * EXPECT, because ASSERT leaves through a plain return, which a coroutine may not contain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/oneshot.h"
#include "base/runtime.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = Runtime::create(4);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // runtime.
    ASSERT_TRUE(made);
    runtime = std::move(made).value();
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }
  std::unique_ptr<Runtime> runtime;
};

asio::awaitable<int> answer_after(std::chrono::milliseconds delay, int value) {
  co_await sleep(delay);
  co_return value;
}

TEST(Runtime, DefaultsToTheHardwareThreadsAndRunsATopLevelTask) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of one.
  EXPECT_EQ((*runtime)->thread_count(), std::max(1U, std::thread::hardware_concurrency()));
  EXPECT_FALSE(on_runtime_thread());
  auto inside = (*runtime)->block_on([]() -> asio::awaitable<bool> { co_return on_runtime_thread(); }());
  EXPECT_TRUE(inside);
  EXPECT_EQ((*runtime)->block_on(answer_after(1ms, 42)), 42);
}

TEST_F(RuntimeTest, SpawnedTasksJoinOrAbort) {
  // The coroutine reaches its captures through the closure, a temporary that lives until the end
  // of this statement. That is long enough only because run blocks until the coroutine is done.
  run([this]() -> asio::awaitable<void> {
    auto ex = runtime->executor();
    auto quick = spawn(ex, answer_after(1ms, 7));
    // An hour cannot pass within the test, so only the abort can end this task.
    auto stuck = spawn(ex, answer_after(1h, 8));
    auto quick_value = co_await quick.join();
    EXPECT_EQ(quick_value, std::optional<int>(7));
    EXPECT_FALSE(stuck.is_finished());
    stuck.abort();
    auto stuck_value = co_await stuck.join();
    EXPECT_FALSE(stuck_value.has_value());
    EXPECT_TRUE(stuck.is_finished());
    stuck.abort();  // harmless once ended
    TaskHandle<void> none;
    EXPECT_TRUE(none.is_finished());
  }());
}

TEST_F(RuntimeTest, TimeoutsAndRaces) {
  run([]() -> asio::awaitable<void> {
    auto in_time = co_await timeout(1s, answer_after(1ms, 1));
    EXPECT_EQ(in_time, std::optional<int>(1));
    auto too_late = co_await timeout(5ms, answer_after(1h, 2));
    EXPECT_FALSE(too_late.has_value());
    auto void_in_time = co_await timeout(1s, sleep(1ms));
    EXPECT_TRUE(void_in_time);
    auto raced = co_await first_of(answer_after(1h, 3), answer_after(1ms, 4));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_EQ(std::get<1>(raced), 4);
  }());
}

TEST_F(RuntimeTest, BoundedChannelBlocksAPlainThreadUntilThereIsRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  std::atomic<int> sent{0};
  // The thread owns the only sender. When its function ends the sender goes too, and that is what
  // makes receive() return empty and ends the loop below. With room for 2 and 5 values to send,
  // the producer depends on the receiver making room.
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 5; ++i) {
      if (!tx.blocking_send(i)) return;
      sent = i;
    }
  });
  run([&]() -> asio::awaitable<void> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx.receive();
      if (!v) break;
      got.push_back(*v);
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  }());
  producer.join();
  EXPECT_EQ(sent, 5);
}

TEST_F(RuntimeTest, ClosedChannelsTellBothSides) {
  auto [tx, rx] = bounded_channel<std::string>(1);
  EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
  EXPECT_EQ(tx.try_send("b"), TrySend::Full);
  {
    auto dropped = std::move(rx);
  }
  // "a" still fills the single slot, yet the answer is Closed and not Full: a missing receiver
  // counts before a lack of room.
  EXPECT_EQ(tx.try_send("c"), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.blocking_send("d"));

  auto [utx, urx] = unbounded_channel<int>();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(utx.try_send(i), TrySend::Sent);
  auto copy = utx;
  utx = Sender<int>();
  copy = Sender<int>();  // every sender gone: drain, then closed
  std::optional<int> out;
  int drained = 0;
  while (urx.try_receive(out) == TryReceive::Received) ++drained;
  EXPECT_EQ(drained, 1000);
  EXPECT_EQ(urx.try_receive(out), TryReceive::Closed);
  run([&]() -> asio::awaitable<void> {
    auto after = co_await urx.receive();
    EXPECT_FALSE(after.has_value());
  }());
}

TEST_F(RuntimeTest, PlainThreadReceivesWhatTasksSend) {
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.blocking_receive()) got.push_back(*v);
  });
  // The sender lives in the closure, which is destroyed at the end of this statement. Only then
  // does blocking_receive() come back empty, so the join has to come after it.
  run([tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto ok = co_await tx.send(i);
      EXPECT_TRUE(ok);
    }
  }());
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

TEST_F(RuntimeTest, AbortEndsATaskWaitingOnAChannel) {
  auto [tx, rx] = unbounded_channel<int>();
  run([&]() -> asio::awaitable<void> {
    // The receiver is passed as an argument, which is kept in the coroutine's own frame. A capture
    // would dangle here, since the closure dies with this statement while the task is still
    // waiting.
    auto waiting = spawn(runtime->executor(), [](Receiver<int>* r) -> asio::awaitable<int> {
      auto v = co_await r->receive();
      co_return v.value_or(-1);
    }(&rx));
    // Gives the task time to reach its receive, so that the abort meets a waiting task.
    co_await sleep(5ms);
    waiting.abort();
    auto result = co_await waiting.join();
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);  // the aborted wait took nothing
    std::optional<int> left;
    EXPECT_EQ(rx.try_receive(left), TryReceive::Received);
  }());
}

TEST_F(RuntimeTest, OneshotValueDropAndLostRace) {
  run([]() -> asio::awaitable<void> {
    {
      auto [tx, rx] = oneshot<bool>();
      EXPECT_TRUE(std::move(tx).send(true));
      auto answer = co_await rx.receive();
      EXPECT_EQ(answer, std::optional<bool>(true));
    }
    {
      // A dropped sender: fired for a cancel, no answer for an approval.
      auto [tx, rx] = oneshot<Unit>();
      EXPECT_FALSE(rx.is_fired());
      { auto gone = std::move(tx); }
      // Fired means the wait is over, not that a value came; the empty receive below tells the two
      // apart.
      EXPECT_TRUE(rx.is_fired());
      auto signal = co_await rx.receive();
      EXPECT_FALSE(signal.has_value());
    }
    {
      auto [tx, rx] = oneshot<bool>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.receiver_gone());
      EXPECT_FALSE(std::move(tx).send(false));
    }
    {
      // The receive that loses a race leaves the value for the next one.
      auto [tx, rx] = oneshot<int>();
      // Nothing has been sent yet, so the sleep wins with index 1 and the pending receive is
      // dropped. The same receiver must still get the 5 sent afterwards.
      auto first = co_await first_of(rx.receive(), sleep(1ms));
      EXPECT_EQ(first.index(), 1u);
      EXPECT_TRUE(std::move(tx).send(5));
      auto second = co_await rx.receive();
      EXPECT_EQ(second, std::optional<int>(5));
    }
  }());
}

}  // namespace
}  // namespace vesk
