/*
 * Runs posted tasks on a fixed set of threads, oldest first; join() refuses new tasks but lets the
 * queued ones finish.
 */
#include "context/background_pool.hpp"

namespace kiv {

BackgroundPool::BackgroundPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BackgroundPool::~BackgroundPool() { join(); }

bool BackgroundPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void BackgroundPool::join() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    // Lets the destructor call join() again after an explicit join().
    if (t.joinable()) t.join();
  }
}

void BackgroundPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping and drained
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Run without the lock, so other workers can proceed and the task itself may post.
    task();
  }
}

}  // namespace kiv
