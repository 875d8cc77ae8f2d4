#pragma once
// The platform adapter of this desktop: the clipboard copy, the target
// capture, the deliveries and the return to the source, built on the window
// system, the clipboard and the accessibility worker.
#include <functional>
#include <memory>
#include <string_view>

#include "delivery/accessibility_worker.hpp"
#include "delivery/paste_delivery.hpp"
#include "delivery/target_capture.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv::delivery {

struct PlatformParts {
  std::unique_ptr<ports::WindowSystem> windows;
  std::unique_ptr<ports::Clipboard> clipboard;
  UiaWorker::AccessibilityFactory accessibility;
  Random* random = nullptr;  // the system's when null
  std::function<void(json::Value)> trace;
  std::function<bool()> live;
  std::function<bool()> on_main_thread;
  // The transfer file dialogs; until they exist the transfer actions are
  // unsupported.
  std::function<Result<json::Value>(std::string_view action)> transfer;
};

class DesktopAdapter final : public ports::PlatformAdapter {
 public:
  explicit DesktopAdapter(PlatformParts parts);
  ~DesktopAdapter() override;

  Result<json::Value> perform(json::Value request) override;
  void clear_paste_target() override { paste_.clear_paste_target(); }
  void invalidate_uia_captures() override { uia_.invalidate(); }
  std::uint64_t paste_target_generation() override { return paste_.generation(); }
  Result<json::Value> compat_paste_class_check(std::uint64_t window, std::uint32_t process_id) override;

  // The pieces, for the input self-test.
  DeliveryEnvironment& environment() { return env_; }
  ClipboardLayer& clipboard() { return clipboard_; }
  PasteDelivery& paste() { return paste_; }
  UiaWorker& uia() { return uia_; }
  InputDelivery& input() { return input_; }

 private:
  Result<json::Value> copy(const json::Value& request);
  Result<json::Value> deliver_current(const json::Value& request);

  PlatformParts parts_;
  DeliveryEnvironment env_;
  ClipboardLayer clipboard_;
  UiaWorker uia_;
  PasteDelivery paste_;
  InputDelivery input_;
};

}  // namespace kiv::delivery
