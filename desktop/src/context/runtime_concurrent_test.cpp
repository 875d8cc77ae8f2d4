// The dictation's runtime: the growing blocking pool, the hand-off between a
// pool task and its waiter, and the timer thread on the fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "context/blocking_pool.hpp"
#include "context/timer_thread.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeConcurrent, BlockingPoolStartsEveryTaskAtOnceBesideABlockedOne) {
  BlockingPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> second_ran;
  ASSERT_TRUE(pool.post([released] { released.wait(); }));
  ASSERT_TRUE(pool.post([&second_ran] { second_ran.set_value(); }));
  EXPECT_EQ(second_ran.get_future().wait_for(20s), std::future_status::ready);
  release.set_value();
  pool.join();
  EXPECT_FALSE(pool.post([] {}));
}

TEST(RuntimeConcurrent, BlockingPoolReusesIdleThreads) {
  BlockingPool pool;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> done;
    ASSERT_TRUE(pool.post([&done] { done.set_value(); }));
    done.get_future().wait();
    // Wait until the worker is back waiting (a loaded machine may be slow to
    // get it there); then the next task must reuse it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pool.idle_threads() < pool.threads() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(pool.threads(), 1u);
}

TEST(RuntimeConcurrent, HandoffWakesOnTheValueGivesUpOrTimesOut) {
  FakeMonotonicClock clock;
  BlockingPool pool;
  {
    auto answer = std::make_shared<Handoff<int>>();
    ASSERT_TRUE(pool.post([answer] { answer->set(7); }));
    auto v = answer->wait(clock, clock.now() + 1h, [] { return false; });
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
  }
  {
    Handoff<int> never;
    std::atomic<int> checks = 0;
    auto v = never.wait(
        clock, clock.now() + 1h, [&] { return ++checks == 3; }, 1ms);
    EXPECT_FALSE(v.has_value());
    EXPECT_EQ(checks.load(), 3);
  }
  {
    // The deadline is read on the clock, so moving the fake ends the wait.
    Handoff<int> never;
    auto deadline = clock.now() + 3600s;
    auto waiter = std::async(std::launch::async, [&] { return never.wait(clock, deadline, nullptr, 5ms); });
    clock.advance(3600s);
    EXPECT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(waiter.get().has_value());
  }
}

TEST(RuntimeConcurrent, TimersFireInDeadlineOrderWhenTheClockPassesThem) {
  FakeMonotonicClock clock;
  TimerThread timers(clock);
  std::mutex m;
  std::vector<int> fired;
  std::promise<void> both;
  ASSERT_TRUE(timers.after(6s, [&] {
    std::lock_guard lock(m);
    fired.push_back(6);
    both.set_value();
  }));
  ASSERT_TRUE(timers.after(4s, [&] {
    std::lock_guard lock(m);
    fired.push_back(4);
  }));
  clock.advance(3999ms);
  EXPECT_EQ(timers.pending(), 2u);
  clock.advance(3s);
  ASSERT_EQ(both.get_future().wait_for(20s), std::future_status::ready);
  std::lock_guard lock(m);
  EXPECT_EQ(fired, (std::vector<int>{4, 6}));
}

TEST(RuntimeConcurrent, TimersOnTheSystemClockFireAndStopDropsThePending) {
  TimerThread timers(system_monotonic_clock());
  std::promise<void> fired;
  ASSERT_TRUE(timers.after(1ms, [&] { fired.set_value(); }));
  EXPECT_EQ(fired.get_future().wait_for(20s), std::future_status::ready);
  std::atomic<bool> late = false;
  ASSERT_TRUE(timers.after(1h, [&] { late = true; }));
  timers.stop();
  EXPECT_EQ(timers.pending(), 0u);
  EXPECT_FALSE(timers.after(1ms, [] {}));
  EXPECT_FALSE(late.load());
}

}  // namespace
}  // namespace kiv
