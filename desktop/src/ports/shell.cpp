/*
 * Carries answers and work between threads so that a waiting caller hears back even when the work
 * is dropped. A Reply passes one result to its sink, from answer or else from its destructor.
 * ActionQueue gathers callbacks under a mutex and runs them on the thread that calls drain.
 * run_on_main posts an action and blocks on a OneShot until the result, or the closed text from a
 * destroyed Answerer, arrives.
 */
#include "ports/shell.hpp"

#include <condition_variable>
#include <mutex>

#include "ports/action_queue.hpp"

namespace kiv::ports {

std::string_view word(PageLoadEvent event) { return event == PageLoadEvent::started ? "Started" : "Finished"; }

Reply::Reply(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

Reply::Reply(Reply&& other) noexcept : command_(std::move(other.command_)), sink_(std::move(other.sink_)) {
  // A moved-from std::function may still hold a target; clearing it keeps the source's destructor
  // from answering too.
  other.sink_ = nullptr;
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(fail("Command " + command_ + " was not answered"));
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) answer(fail("Command " + command_ + " was not answered"));
}

void Reply::answer(Result<json::Value> result) {
  if (!sink_) return;
  // The sink is cleared before it runs, so a nested answer returns at once.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(result));
}

// ---- ActionQueue ----

bool ActionQueue::push(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  actions_.push_back(std::move(action));
  return true;
}

std::size_t ActionQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    // Swapping the batch out lets actions call push without deadlock; what they add waits for the
    // next drain. Two actions that each push one return 2 and leave 2 pending.
    batch.swap(actions_);
  }
  for (auto& a : batch) a();
  return batch.size();
}

void ActionQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(actions_);
  }
  dropped.clear();  // destructors run outside the lock
}

std::size_t ActionQueue::pending() const {
  std::lock_guard lock(mutex_);
  return actions_.size();
}

bool ActionQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- run_on_main ----

namespace {

struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<json::Value>> value;

  void set(Result<json::Value> v) {
    std::lock_guard lock(mutex);
    if (!value) value = std::move(v);
    ready.notify_all();
  }
};

// Answers the closed-loop text when the action is dropped without running.
struct Answerer {
  std::shared_ptr<OneShot> shot;
  std::function<Result<json::Value>()> action;
  std::string closed_text;
  ~Answerer() {
    if (shot) shot->set(fail(closed_text));
  }
  void run() {
    // Taking the shot first leaves the destructor nothing to answer after a run.
    auto s = std::move(shot);
    shot = nullptr;
    s->set(action());
  }
};

}  // namespace

Result<json::Value> run_on_main(Shell& shell, std::function<Result<json::Value>()> action, std::string closed_text) {
  // Waiting on the main thread would block the thread that has to run the action.
  if (shell.on_main_thread()) return action();
  auto shot = std::make_shared<OneShot>();
  auto answerer = std::make_shared<Answerer>();
  answerer->shot = shot;
  answerer->action = std::move(action);
  answerer->closed_text = closed_text;
  auto posted = shell.post([answerer] { answerer->run(); });
  // If kept, this reference would hold off the destructor's answer, and a dropped action would
  // leave the wait below hanging.
  answerer.reset();  // the queue holds the only other reference
  if (!posted) return fail(closed_text);
  std::unique_lock lock(shot->mutex);
  shot->ready.wait(lock, [&] { return shot->value.has_value(); });
  return std::move(*shot->value);
}

Status run_on_main_status(Shell& shell, std::function<Status()> action, std::string closed_text) {
  auto r = run_on_main(
      shell,
      [a = std::move(action)]() -> Result<json::Value> {
        auto s = a();
        if (!s) return fail(s.error());
        return json::Value();
      },
      std::move(closed_text));
  if (!r) return fail(r.error());
  return {};
}

}  // namespace kiv::ports
