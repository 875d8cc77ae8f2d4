#pragma once
// The guarded clipboard paste: the process-wide paste target with its
// generation, its capture and verification, and the paste itself through the
// clipboard transaction.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "delivery/clipboard_transaction.hpp"
#include "delivery/delivery_environment.hpp"

namespace kiv::delivery {

class UiaWorker;

struct PasteTarget {
  std::string token;
  std::optional<std::string> uia_focus_token;
  ports::MonotonicTime deadline;
  std::uint64_t generation = 0;
  ports::WindowId window = 0;
  ports::WindowId focus = 0;
  std::uint64_t focus_start_time = 0;
  std::uint64_t start_time = 0;
  std::uint32_t focus_process_id = 0;
  std::uint32_t process_id = 0;
};

class PasteDelivery {
 public:
  PasteDelivery(DeliveryEnvironment& env, ClipboardLayer& clipboard, UiaWorker& uia);

  void clear_paste_target();
  std::uint64_t generation() const { return generation_.load(); }

  Result<ports::WindowId> focus_of_window(ports::WindowId window, std::uint32_t pid);
  Status check_paste_focus_window(ports::WindowId foreground, ports::WindowId focus);
  Result<json::Value> capture_paste_target(std::uint64_t generation, bool allow_own_process);
  Result<json::Value> compat_paste_class_check(ports::WindowId window, std::uint32_t pid);
  Result<json::Value> report_compat_paste_target(ports::WindowId window, std::uint32_t pid);
  Status verify_paste_target(const PasteTarget& record);
  Result<json::Value> paste_with_receipt(const json::Value& request, bool insert);
  // The accessibility paste: the caller's re-check, the transaction handed
  // back for the caller's restore after its receipt.
  Result<ClipboardTransaction> paste_through_clipboard(std::string_view text, ports::WindowId window,
                                                       const std::function<Status()>& recheck);

  // Waits up to 750 ms for every key to be released.
  Status wait_for_key_release();

 private:
  struct Dispatch {
    ClipboardTransaction tx;
    int accepted = 0;
  };
  // Fills the record's window, focus, processes with their start times,
  // generation and deadline.
  Status bind_target(PasteTarget& record, ports::WindowId window, std::uint32_t pid, ports::WindowId focus,
                     std::uint32_t focus_pid, std::uint64_t generation, std::chrono::seconds lifetime);
  Result<Dispatch> paste_steps(std::string_view text, ports::WindowId window, const std::function<Status()>& recheck,
                               bool check_text);

  DeliveryEnvironment& env_;
  ClipboardLayer& clipboard_;
  UiaWorker& uia_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex slot_mutex_;
  std::optional<PasteTarget> slot_;
};

}  // namespace kiv::delivery
