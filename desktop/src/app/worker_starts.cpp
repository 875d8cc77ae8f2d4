/*
 * Starts detached threads and lets a first caller wait for a number from one of them. The new
 * thread gets its name and body in a heap record. For the host start, caller and thread share a
 * reply slot under a mutex: the caller wakes at the first report, at the end of the body or at the
 * time limit, and the outcome is kept for later callers.
 */
#include "app/worker_starts.hpp"

#include <pthread.h>

#include <chrono>

namespace kiv {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* run_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // Linux allows 15 characters and the terminating zero; a longer name would be refused, so it is
  // cut.
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

// The reply slot of the host start: one handle, or the end of its sender.
struct Reply {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::uint64_t> handle;
  bool sender_gone = false;
};

}  // namespace

bool start_detached_thread(const std::string& name, std::size_t stack, std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new ThreadStart{name, std::move(body)};
  pthread_t thread;
  int created = pthread_create(&thread, &attr, run_thread, start);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    // The record belongs to the new thread only once that exists.
    delete start;
    return false;
  }
  return true;
}

HostStart::HostStart(Body body, std::chrono::milliseconds wait, ThreadStarter starter)
    : body_(std::move(body)), wait_(wait), starter_(std::move(starter)) {}

std::uint64_t HostStart::handle() {
  std::call_once(once_, [this] {
    // Shared ownership, because a late thread may still report after the caller has given up and
    // left.
    auto reply = std::make_shared<Reply>();
    auto report = [reply](std::uint64_t handle) {
      std::lock_guard lock(reply->mutex);
      if (!reply->handle) reply->handle = handle;
      reply->arrived.notify_all();
    };
    bool started = starter_("", kWorkerStack, [body = body_, report, reply] {
      body(report);
      std::lock_guard lock(reply->mutex);
      reply->sender_gone = true;
      reply->arrived.notify_all();
    });
    if (!started) return;
    std::unique_lock lock(reply->mutex);
    reply->arrived.wait_for(lock, wait_, [&] { return reply->handle || reply->sender_gone; });
    handle_ = reply->handle.value_or(0);
  });
  return handle_;
}

}  // namespace kiv
