/*
 * Provides the real monotonic clock, a polling sleep that works on any MonotonicClock, and the
 * listener list through which the fake clock wakes its waiters.
 */
#include "base/monotonic_clock.hpp"

#include <algorithm>
#include <thread>

namespace kiv {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

void sleep_on(const MonotonicClock& clock, MonotonicClock::duration duration, const std::function<bool()>& wake_early) {
  const auto until = clock.now() + duration;
  while (clock.now() < until) {
    if (wake_early && wake_early()) return;
    auto left = until - clock.now();
    // On a hand-moved clock the remaining time says nothing about real time, so it is polled every
    // 2 ms. Otherwise a 50 ms sleep goes in steps of about 20, 20 and 10.
    auto step = clock.moved_by_hand() ? MonotonicClock::duration(std::chrono::milliseconds(2))
                                      : std::min<MonotonicClock::duration>(left, std::chrono::milliseconds(20));
    std::this_thread::sleep_for(step);
  }
}

MonotonicClock& system_monotonic_clock() {
  static SteadyClock clock;
  return clock;
}

std::uint64_t FakeMonotonicClock::add_listener(std::function<void()> wake) {
  std::lock_guard lock(listeners_mutex_);
  std::uint64_t id = next_id_++;
  listeners_.emplace(id, std::move(wake));
  return id;
}

void FakeMonotonicClock::remove_listener(std::uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(id);
}

void FakeMonotonicClock::advance(duration by) {
  // The time moves before the listeners run, so they see the new instant. They run under the mutex
  // and must not add or remove listeners themselves.
  now_.fetch_add(by.count());
  std::lock_guard lock(listeners_mutex_);
  for (auto& [id, wake] : listeners_) wake();
}

}  // namespace kiv
