#pragma once
// The monotonic clock that times the dictation (listening time, time-outs,
// notice timers), and a fake that tests move by hand. A waiter that sleeps
// until an instant of this clock registers a listener: the fake calls it on
// every move, the system clock never (the waiter's own timed wait serves).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace kiv {

class MonotonicClock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
  // Whether waiters must be woken by the listener instead of by their own
  // deadline (true for a clock that tests move).
  virtual bool moved_by_hand() const { return false; }
  // `wake` runs (on the mover's thread, with no lock of the clock held) after
  // every move; answers an id for `remove_listener`.
  virtual std::uint64_t add_listener(std::function<void()> wake) {
    (void)wake;
    return 0;
  }
  virtual void remove_listener(std::uint64_t id) { (void)id; }
};

// Sleeps until `duration` has passed on the clock, or until `wake_early`
// (checked every few milliseconds, may be empty) answers true.
void sleep_on(const MonotonicClock& clock, MonotonicClock::duration duration,
              const std::function<bool()>& wake_early = nullptr);

// std::chrono::steady_clock.
MonotonicClock& system_monotonic_clock();

// Stands still until the test advances it.
class FakeMonotonicClock final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(duration(now_.load())); }
  bool moved_by_hand() const override { return true; }
  std::uint64_t add_listener(std::function<void()> wake) override;
  void remove_listener(std::uint64_t id) override;

  // Moves the clock on and wakes every waiter.
  void advance(duration by);

 private:
  std::atomic<duration::rep> now_{duration(std::chrono::hours(1)).count()};
  // Held while a listener runs, so a removed listener has finished running
  // when remove_listener returns.
  std::mutex listeners_mutex_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace kiv
