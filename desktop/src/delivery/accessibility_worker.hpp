#pragma once
// The accessibility worker "kiv-input-uia": the one thread that talks to the
// accessibility tree. Other threads send it requests and wait a bounded time
// for the answer; a process-wide generation makes every capture and every
// queued request stale at once. Served here: capture of the focused input
// with its snapshot, the focus checks of the paste, and the delivery with
// receipts (typed, pasted or written directly).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "delivery/delivery_environment.hpp"
#include "ports/accessibility.hpp"

namespace kiv::delivery {

class PasteDelivery;
class ClipboardLayer;

enum class UiaKind : std::uint8_t {
  invalidate = 0,
  capture = 1,
  deliver = 2,
  native_focus_check = 3,
  paste_focus_guard = 4
};

struct UiaReplySlot;

struct UiaRequest {
  UiaKind kind = UiaKind::invalidate;
  bool insert = false;
  std::uint32_t process_id = 0;
  ports::WindowId window = 0;
  json::Value payload;
  std::string token;  // PasteFocusGuard: empty to record, set to re-check
  std::uint64_t generation = 0;
  ports::MonotonicTime deadline;
  std::shared_ptr<UiaReplySlot> reply;
};

class UiaWorker {
 public:
  using AccessibilityFactory = std::function<std::unique_ptr<ports::Accessibility>()>;

  UiaWorker(DeliveryEnvironment& env, AccessibilityFactory factory);
  ~UiaWorker();
  UiaWorker(const UiaWorker&) = delete;
  UiaWorker& operator=(const UiaWorker&) = delete;

  void set_paste(PasteDelivery* paste, ClipboardLayer* clipboard) {
    paste_ = paste;
    clipboard_ = clipboard;
  }

  // Starts the worker thread once; later calls only answer whether it runs.
  bool start();
  bool started() const { return started_.load(); }

  // Sends one request (fields as given, generation included) and waits for
  // its answer: 5 s request deadline, 5.1 s wait. `extra_ms` widens both for
  // deliveries that may type.
  Result<json::Value> call(UiaRequest request, std::chrono::milliseconds extra = {});
  std::uint64_t invalidate();
  std::uint64_t generation() const { return generation_.load(); }
  Result<json::Value> check_paste_focus(ports::WindowId window, const std::string& token);

  // Served on the worker thread; public for the worker's own helpers.
  Status still_valid(const UiaRequest& request);
  // Right before the worker first changes a field for `request`: false when
  // its caller has already given up waiting (the field must then be left
  // alone); after true the caller waits for the worker's answer.
  bool begin_changing(const UiaRequest& request);

 private:
  friend class UiaServer;
  void run(std::stop_token stop);

  DeliveryEnvironment& env_;
  AccessibilityFactory factory_;
  PasteDelivery* paste_ = nullptr;
  ClipboardLayer* clipboard_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};
  std::once_flag start_once_;
  std::atomic<bool> started_{false};
  std::mutex queue_mutex_;
  std::condition_variable_any queue_changed_;
  std::deque<UiaRequest> queue_;
  bool closed_ = false;
  std::jthread thread_;
};

// What a delivery may take beyond a request's bound: 30 ms per character
// typed, or for a paste the time an application may take to read it.
std::chrono::milliseconds delivery_allowance(const json::Value& request);

}  // namespace kiv::delivery
