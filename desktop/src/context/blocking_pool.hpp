#pragma once
// The pool for blocking work beside the command workers: every posted task
// starts at once, on an idle thread or on a new one, so a short task (a
// cancel) never waits behind long ones (a dictation's processing, a model
// call, the silence watcher).
//
//   auto answer = std::make_shared<Handoff<int>>();
//   pool.post([answer] { answer->set(slow()); });
//   auto v = answer->wait(clock, clock.now() + 10s, [&] { return cancelled(); });
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/monotonic_clock.hpp"

namespace kiv {

class BlockingPool {
 public:
  BlockingPool() = default;
  ~BlockingPool();  // join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once the pool is shutting down (the task is dropped).
  bool post(std::function<void()> task);
  // Refuses new tasks, lets the running and queued ones finish and joins.
  void join();
  // Threads started so far (idle ones are reused).
  std::size_t threads() const;
  // Threads waiting for a task.
  std::size_t idle_threads() const;

 private:
  void work();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One value handed from a task to one waiter. The waiter may give up and
// leave; the task then sets the value into the shared object alone.
template <class T>
class Handoff {
 public:
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
    }
    ready_.notify_all();
  }

  // Waits until the value arrives (wakes at once), until `give_up` answers
  // true or until `deadline` on `clock` has passed (both checked every
  // `poll`). Answers the value, or none when the wait ended otherwise.
  std::optional<T> wait(const MonotonicClock& clock, MonotonicClock::time_point deadline,
                        const std::function<bool()>& give_up,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(80)) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (value_) return std::move(*value_);
      if (clock.now() >= deadline) return std::nullopt;
      lock.unlock();
      bool stop = give_up && give_up();
      lock.lock();
      if (value_) return std::move(*value_);
      if (stop) return std::nullopt;
      ready_.wait_for(lock, poll, [this] { return value_.has_value(); });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace kiv
