#include "base/monotonic_clock.hpp"

namespace kiv {

namespace {

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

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
  now_.fetch_add(by.count());
  std::lock_guard lock(listeners_mutex_);
  for (auto& [id, wake] : listeners_) wake();
}

}  // namespace kiv
