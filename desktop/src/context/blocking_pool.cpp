/*
 * Queued tasks are weighed against idle threads under one mutex: post() adds a thread when tasks
 * outnumber idle ones and otherwise wakes one. Each thread loops in work() until join() sets the
 * stopping flag and the queue is empty.
 */
#include "context/blocking_pool.hpp"

namespace kiv {

BlockingPool::~BlockingPool() { join(); }

bool BlockingPool::post(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own.
    if (tasks_.size() > idle_) {
      threads_.emplace_back([this] { work(); });
      start = true;
    }
  }
  if (!start) wake_.notify_one();
  return true;
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taking the threads out lets them be joined without the lock, which work() needs in order to
    // finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (tasks_.empty()) {
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the task's captures before the lock is taken again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace kiv
