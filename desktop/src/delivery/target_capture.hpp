#pragma once
// Capture of the delivery target at the start of a dictation, and the routing
// of a later deliver or return_source request to the adapter chosen at
// capture. This desktop has no system edit control that another process can
// read and write, so every capture goes to the accessibility worker, and a
// target of any other adapter is refused.
#include <cstdint>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "delivery/accessibility_worker.hpp"
#include "delivery/delivery_environment.hpp"
#include "delivery/paste_delivery.hpp"

namespace kiv::delivery {

class InputDelivery {
 public:
  InputDelivery(DeliveryEnvironment& env, PasteDelivery& paste, UiaWorker& uia);

  // Makes every earlier capture stale, then captures the focused input of
  // `window` (owned by `pid`).
  Result<json::Value> capture_input_target(ports::WindowId window, std::uint32_t pid);
  // deliver (insert) or return_source (no insert) of a captured target.
  Result<json::Value> dispatch_to_target(const json::Value& request, bool insert);
  // The target action: the foreground application, with its capture when
  // one succeeds; {} for no window or one of our own. Never fails.
  json::Value target_action();

 private:
  DeliveryEnvironment& env_;
  PasteDelivery& paste_;
  UiaWorker& uia_;
};

}  // namespace kiv::delivery
