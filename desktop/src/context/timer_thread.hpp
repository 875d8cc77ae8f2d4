#pragma once
// One thread that runs short actions at instants of the monotonic clock (the
// notices' clearing). Actions run on the timer thread in deadline order and
// must not block. Stopping drops the actions still pending.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/monotonic_clock.hpp"

namespace kiv {

class TimerThread {
 public:
  explicit TimerThread(MonotonicClock& clock);
  ~TimerThread();  // stop()
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Runs `action` once `delay` has passed on the clock; false once stopped.
  bool after(MonotonicClock::duration delay, std::function<void()> action);
  // Drops the pending actions and joins the thread.
  void stop();
  std::size_t pending() const;

 private:
  void run();

  MonotonicClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Ordered by deadline, then by arrival.
  std::multimap<MonotonicClock::time_point, std::function<void()>> actions_;
  bool stopping_ = false;
  std::uint64_t listener_ = 0;
  std::thread thread_;
};

}  // namespace kiv
