#pragma once
// The queue behind a shell's main-thread actions: any thread pushes, the
// main thread drains. Closing drops what is still queued, so the actions'
// captured one-shot answers report the closed loop instead of hanging.
#include <deque>
#include <functional>
#include <mutex>

namespace kiv::ports {

class ActionQueue {
 public:
  // False when the queue is closed (the action is dropped).
  bool push(std::function<void()> action);
  // Runs the actions queued so far, in order; answers how many ran.
  std::size_t drain();
  void close();
  bool closed() const;
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> actions_;
  bool closed_ = false;
};

}  // namespace kiv::ports
