#pragma once
// Threads started at most once per process by their first user: a worker
// that serves requests from a bounded channel, and a host thread that
// reports one window handle. Both threads run detached with a 2 MiB stack
// until the process ends; neither start is repeated, also not after a
// failure. The thread bodies are handed in by their subsystems.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kiv {

inline constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;
inline constexpr std::size_t kWorkerChannelCapacity = 4;
// The accessibility delivery worker's thread name.
inline constexpr std::string_view kInputWorkerName = "kiv-input-uia";

// Starts a detached thread (named unless `name` is empty) with a stack of
// `stack` bytes; false when the system refused the thread.
using ThreadStarter = std::function<bool(const std::string& name, std::size_t stack, std::function<void()> body)>;
bool start_detached_thread(const std::string& name, std::size_t stack, std::function<void()> body);

// A first-in first-out channel with room for `capacity` items: a sender
// waits while it is full, a receiver while it is empty.
template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {}
  void send(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    filled_.notify_one();
  }
  T receive() {
    std::unique_lock lock(mutex_);
    filled_.wait(lock, [&] { return !items_.empty(); });
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable filled_;
  std::deque<T> items_;
};

// The worker: the first call of `channel()` starts it; every call answers
// the channel to send requests through, or none when the thread could not
// be started.
template <class Request>
class WorkerStart {
 public:
  using Body = std::function<void(std::shared_ptr<BoundedChannel<Request>>)>;
  WorkerStart(std::string name, Body body, ThreadStarter starter = start_detached_thread)
      : name_(std::move(name)), body_(std::move(body)), starter_(std::move(starter)) {}

  std::shared_ptr<BoundedChannel<Request>> channel() {
    std::call_once(once_, [this] {
      auto channel = std::make_shared<BoundedChannel<Request>>(kWorkerChannelCapacity);
      if (starter_(name_, kWorkerStack, [body = body_, channel] { body(channel); })) channel_ = channel;
    });
    return channel_;
  }

 private:
  std::string name_;
  Body body_;
  ThreadStarter starter_;
  std::once_flag once_;
  std::shared_ptr<BoundedChannel<Request>> channel_;
};

// The host thread: the first call of `handle()` starts it and waits up to
// `wait` for the handle it reports; a thread that reports nothing in time
// leaves 0 for the rest of the process.
class HostStart {
 public:
  // The body reports its handle once through the function it is handed.
  using Body = std::function<void(std::function<void(std::uint64_t)> report)>;
  HostStart(Body body, std::chrono::milliseconds wait = std::chrono::seconds(3),
            ThreadStarter starter = start_detached_thread);
  std::uint64_t handle();

 private:
  Body body_;
  std::chrono::milliseconds wait_;
  ThreadStarter starter_;
  std::once_flag once_;
  std::uint64_t handle_ = 0;
};

}  // namespace kiv
