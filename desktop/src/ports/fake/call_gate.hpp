#pragma once
// Holds the calls of a fake until the test releases them or the caller stops
// them: `hold()` closes the gate for the calls that arrive from then on,
// `release()` opens it. Tests wait until a number of calls are waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace kiv::ports {

class CallGate {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
      ++opened_;
    }
    changed_.notify_all();
  }

  // Passes at once while the gate is open; otherwise waits for the release
  // (true) or the stop (false).
  bool pass(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!closed_) return true;
    std::uint64_t opened = opened_;
    ++waiting_;
    changed_.notify_all();
    bool released = changed_.wait(lock, stop, [&] { return opened_ != opened; });
    --waiting_;
    changed_.notify_all();
    return released;
  }

  // Waits until at least `count` calls wait at the gate; false on time-out.
  bool wait_for_waiting(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= count; });
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool closed_ = false;
  std::uint64_t opened_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace kiv::ports
