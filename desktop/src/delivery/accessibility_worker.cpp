/*
 * Callers put requests into a queue of at most four, and a single thread serves them in order,
 * leaving each answer in a reply slot that its caller waits on. A request is good only while its
 * generation is current and its deadline lies ahead, which is checked when serving starts and
 * again during longer steps. The slot also settles the race between a caller that gives up and a
 * worker about to change the field. The server object lives entirely on the worker thread, so its
 * captures need no lock.
 */
#include "delivery/accessibility_worker.hpp"

#include <pthread.h>

#include "core/base/utf8.hpp"
#include "delivery/accessibility_server.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;

// Shared by caller and worker, so a late answer still has somewhere to go after the caller has
// left. `mutex` guards all the fields.
struct UiaReplySlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<json::Value>> answer;
  // The worker began to change the field; from then on only its own answer
  // tells what the field holds.
  bool changing = false;
  // The caller stopped waiting before that: the field must stay as it is.
  bool abandoned = false;
};

namespace {

Result<json::Value> unverifiable() { return fail(std::string(kUnverifiable)); }

}  // namespace

std::chrono::milliseconds delivery_allowance(const json::Value& request) {
  // Checked before the paste flag, so a request without text gets no extra time even when it is
  // marked as a paste.
  if (!request.is_object() || !request.contains("text") || !request["text"].is_string()) return {};
  if (request.contains("paste") && request["paste"] == true) return kLatePasteWait;
  const auto& text = request["text"].get_ref<const std::string&>();
  // Counts characters, not bytes: 200 characters give 6000 ms, whatever their encoded length.
  return std::chrono::milliseconds(30 * static_cast<std::int64_t>(utf8::char_count(text)));
}

// ---- the server: serving, and the checks after every accessibility call ----

Result<json::Value> UiaServer::serve(const UiaRequest& request) {
  // Done before the request is judged, so even a request that is then refused releases a capture
  // of an older generation.
  if (capture_ && capture_->generation != worker_.generation()) capture_.reset();
  if (request.generation != worker_.generation() || env_.windows.now() >= request.deadline) return unverifiable();
  if (!access_) return unverifiable();
  switch (request.kind) {
    case UiaKind::capture: return capture(request);
    case UiaKind::deliver: return deliver(request);
    case UiaKind::native_focus_check: return native_focus_check(request);
    case UiaKind::paste_focus_guard: return paste_focus_guard(request);
    // Reached by `invalidate`. The check at the top drops only the capture, so the recorded paste
    // focus has to be cleared here.
    default:
      capture_.reset();
      paste_focus_.reset();
      return ok_reply();
  }
}

void UiaServer::drop_all() {
  capture_.reset();
  paste_focus_.reset();
}

Result<ElementPtr> UiaServer::check_element(Access<ElementPtr> r, CallSite site) {
  // A call that succeeds but yields no element also counts as a failure, and is traced with code
  // 0.
  if (r && *r) return std::move(*r);
  trace_failure(r ? 0 : r.error(), site);
  return fail(std::string(kUnverifiable));
}

Status UiaServer::check_status(Access<void> r, CallSite site) {
  if (r) return {};
  trace_failure(r.error(), site);
  return fail(std::string(kUnverifiable));
}

void UiaServer::trace_failure(int code, CallSite site) {
  if (code == ports::kAccessTimedOut) timed_out_ = true;
  json::Value v = json::Value::object();
  v["uia_hresult"] = code;
  v["line"] = static_cast<int>(site);
  env_.write_trace(std::move(v));
}

Result<std::uint32_t> UiaServer::window_pid(ports::WindowId window) {
  auto pid = env_.windows.window_process(window);
  if (!pid) return fail(std::string(kUnverifiable));
  return *pid;
}

// ---- element in window ----
Status UiaServer::element_within_window(const ElementPtr& element, ports::WindowId window, std::uint32_t pid,
                                        const UiaRequest& request) {
  auto top = check_element(access_->window_element(window, pid), CallSite::window_element);
  if (!top) return fail(top.error());
  return element_within(element, *top, request);
}

Status UiaServer::element_within(const ElementPtr& element, const ElementPtr& top, const UiaRequest& request) {
  ElementPtr current = element;
  // Compares before climbing, so an element that is itself the top passes. At most 64 elements are
  // looked at, the start included, which ends the walk even if the parents form a loop. A null
  // parent means the root was passed without meeting `top`.
  for (int i = 0; i < 64 && current; ++i) {
    if (auto ok = valid(request); !ok) return ok;
    if (current->same_as(*top)) return {};
    auto parent = current->parent();
    if (!parent) return fail(std::string(kUnverifiable));
    current = *parent;
  }
  return fail(std::string(kUnverifiable));
}

// ---- the worker and its callers -------------------------------------------

UiaWorker::UiaWorker(DeliveryEnvironment& env, AccessibilityFactory factory)
    : env_(env), factory_(std::move(factory)) {}

UiaWorker::~UiaWorker() {
  {
    std::lock_guard lock(queue_mutex_);
    // Set under the queue mutex so that no waiter can miss it between its test and its sleep.
    // Callers waiting for room then wake and give up.
    closed_ = true;
  }
  queue_changed_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

bool UiaWorker::start() {
  // A failed thread creation is caught inside the once-block, so it counts as done: later calls
  // answer false without trying again.
  std::call_once(start_once_, [this] {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
      started_.store(true);
    } catch (const std::system_error&) {
      started_.store(false);
    }
  });
  return started_.load();
}

void UiaWorker::run(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "kiv-input-uia");
  // Built here so that the accessibility object is created, used and destroyed on this thread.
  // Without a factory it is null and serve() refuses every request.
  UiaServer server(*this, factory_ ? factory_() : nullptr);
  for (;;) {
    UiaRequest request;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
      // Leaves only on an empty queue, so requests queued before closing still get an answer.
      if (queue_.empty()) break;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    // Signals the freed place to callers waiting for room. They share this condition variable with
    // the worker, hence notify_all.
    queue_changed_.notify_all();
    auto answer = server.serve(request);
    if (request.reply) {
      std::lock_guard lock(request.reply->mutex);
      request.reply->answer = std::move(answer);
      request.reply->cv.notify_all();
    }
  }
  server.drop_all();
}

Status UiaWorker::still_valid(const UiaRequest& request) {
  if (request.generation != generation_.load() || env_.windows.now() >= request.deadline)
    return fail(std::string(kUnverifiable));
  return {};
}

Result<json::Value> UiaWorker::call(UiaRequest request, std::chrono::milliseconds extra) {
  if (!start()) return unverifiable();
  auto slot = std::make_shared<UiaReplySlot>();
  request.reply = slot;
  // Set before waiting for room, so time spent waiting for the queue counts against it. Typing 100
  // characters adds 3 s: the deadline is 8 s away, and the answer is awaited for 8.1 s once
  // queued.
  request.deadline = env_.windows.now() + 5s + extra;
  {
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock, [&] { return closed_ || queue_.size() < 4; });
    if (closed_) return unverifiable();
    queue_.push_back(std::move(request));
  }
  queue_changed_.notify_all();
  std::unique_lock lock(slot->mutex);
  const auto answered = [&] { return slot->answer.has_value(); };
  if (!slot->cv.wait_for(lock, 5100ms + extra, answered)) {
    // Read under the slot mutex, as in begin_changing(): either the caller abandons first and the
    // field stays untouched, or the worker starts first and the caller waits on.
    if (!slot->changing) {
      slot->abandoned = true;
      return unverifiable();
    }
    // Keys already went out: "not delivered" now would have the user paste
    // the text a second time. The worker stops on its own past the request's
    // deadline; past this second wait the field holds an unknown part.
    if (!slot->cv.wait_for(lock, 5100ms + extra, answered)) return fail(std::string(kReceiptNotConfirmed));
  }
  return std::move(*slot->answer);
}

bool UiaWorker::begin_changing(const UiaRequest& request) {
  if (!request.reply) return true;
  std::lock_guard lock(request.reply->mutex);
  if (request.reply->abandoned) return false;
  request.reply->changing = true;
  return true;
}

std::uint64_t UiaWorker::invalidate() {
  // Raising the counter alone makes queued and running requests stale. The request below only has
  // the worker release what it holds, so it carries no reply slot and is skipped when the queue is
  // full.
  const auto next = generation_.fetch_add(1) + 1;
  if (started_.load()) {
    UiaRequest request;
    request.kind = UiaKind::invalidate;
    request.generation = next;
    request.deadline = env_.windows.now() + 5s;
    {
      std::lock_guard lock(queue_mutex_);
      if (!closed_ && queue_.size() < 4) queue_.push_back(std::move(request));
    }
    queue_changed_.notify_all();
  }
  return next;
}

Result<json::Value> UiaWorker::check_paste_focus(ports::WindowId window, const std::string& token) {
  UiaRequest request;
  request.kind = UiaKind::paste_focus_guard;
  request.window = window;
  request.token = token;
  request.generation = generation_.load();
  return call(std::move(request));
}

}  // namespace kiv::delivery
