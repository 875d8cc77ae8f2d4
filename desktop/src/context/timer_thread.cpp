/*
 * Keeps callbacks in a multimap keyed by deadline and lets one worker thread take them from the
 * front. after() inserts an entry and wakes the worker, which either runs the due entry or sleeps
 * again. stop() clears the map, joins the worker and then detaches from the clock.
 */
#include "context/timer_thread.hpp"

namespace kiv {

TimerThread::TimerThread(MonotonicClock& clock) : clock_(clock) {
  listener_ = clock_.add_listener([this] {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  });
  thread_ = std::thread([this] { run(); });
}

TimerThread::~TimerThread() { stop(); }

bool TimerThread::after(MonotonicClock::duration delay, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    actions_.emplace(clock_.now() + delay, std::move(action));
  }
  wake_.notify_all();
  return true;
}

void TimerThread::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    actions_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  clock_.remove_listener(listener_);
}

std::size_t TimerThread::pending() const {
  std::lock_guard lock(mutex_);
  return actions_.size();
}

void TimerThread::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (actions_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = actions_.begin();
    if (clock_.now() >= first->first) {
      auto action = std::move(first->second);
      actions_.erase(first);
      // The action runs unlocked, so it can call after() or pending() without deadlocking on
      // mutex_.
      lock.unlock();
      action();
      // Destroys the captures before relocking, so a destructor that calls back into this object
      // cannot deadlock.
      action = nullptr;
      lock.lock();
      continue;
    }
    if (clock_.moved_by_hand()) {
      wake_.wait(lock);
    } else {
      // A copy: the wait reads its deadline again after waking, and by then
      // stop() may have dropped the entry that held it.
      const auto due = first->first;
      wake_.wait_until(lock, due);
    }
  }
}

}  // namespace kiv
