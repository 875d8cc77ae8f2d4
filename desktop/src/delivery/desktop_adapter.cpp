/*
 * Turns JSON requests into calls on the delivery parts and their results into JSON answers.
 * perform checks the action and routes it: copy goes to the clipboard layer, target and deliver to
 * the input delivery, deliver_current to the paste delivery. All parts work on one environment
 * that refers to the ports owned by parts_.
 */
#include "delivery/desktop_adapter.hpp"

#include <cmath>

#include "delivery/delivery_texts.hpp"
#include "delivery/input_probe_trace.hpp"

namespace kiv::delivery {

namespace {

Result<json::Value> unsupported() { return fail(std::string(ports::kUnsupportedPlatformAction)); }

// The environment keeps references into parts, so parts must outlive it, and windows and clipboard
// must not be null. An absent random source, trace or live test gets the program's own default.
DeliveryEnvironment make_environment(PlatformParts& parts) {
  DeliveryEnvironment env{*parts.windows, *parts.clipboard, parts.random ? *parts.random : system_random(), parts.trace,
                          parts.live};
  if (!env.trace) env.trace = [](json::Value v) { append_input_probe_trace(v); };
  if (!env.live) env.live = [] { return input_preview_or_live(); };
  if (parts.on_main_thread) env.on_main_thread = parts.on_main_thread;
  return env;
}

}  // namespace

// Members are built in the order of their declaration: parts_ first, as env_ refers to it. uia_
// comes before paste_, so it gets the pointers to its partners afterwards.
DesktopAdapter::DesktopAdapter(PlatformParts parts)
    : parts_(std::move(parts)),
      env_(make_environment(parts_)),
      clipboard_(env_),
      uia_(env_, parts_.accessibility),
      paste_(env_, clipboard_, uia_),
      input_(env_, paste_, uia_) {
  uia_.set_paste(&paste_, &clipboard_);
}

// Runs while all members still exist, since the hand-over needs the clipboard in parts_.
DesktopAdapter::~DesktopAdapter() { clipboard_.hand_over(); }

Result<json::Value> DesktopAdapter::perform(json::Value request) {
  if (!request.is_object() || !request.contains("action") || !request["action"].is_string()) return unsupported();
  const std::string action = request["action"].get<std::string>();
  if (action == "copy") return copy(request);
  if (action == "target") return input_.target_action();
  // Both actions share one path; the flag alone tells a delivery from a mere return to the source.
  if (action == "deliver") return input_.dispatch_to_target(request, true);
  if (action == "return_source") return input_.dispatch_to_target(request, false);
  if (action == "deliver_current") return deliver_current(request);
  if (action == "dictionary_import" || action == "dictionary_export" || action == "corrections_import" ||
      action == "corrections_export") {
    if (parts_.transfer) return parts_.transfer(action);
    return unsupported();
  }
  return unsupported();
}

Result<json::Value> DesktopAdapter::copy(const json::Value& request) {
  if (!request.contains("text") || !request["text"].is_string()) return fail(std::string(kMissingClipboardText));
  const auto& text = request["text"].get_ref<const std::string&>();
  // The size is in bytes, not characters, and exactly 524,288 still passes.
  if (text.size() > kMaxPasteBytes || text.find('\0') != std::string::npos)
    return fail(std::string(kInvalidClipboardText));
  if (auto ok = clipboard_.copy_text(text); !ok) return fail(ok.error());
  json::Value reply = json::Value::object();
  reply["ok"] = true;
  return reply;
}

Result<json::Value> DesktopAdapter::deliver_current(const json::Value& request) {
  // Stays empty for a missing, negative, fractional or non-numeric generation, and the request is
  // then refused before any capture.
  std::optional<std::uint64_t> generation;
  if (request.contains("generation")) {
    const auto& g = request["generation"];
    if (g.is_number_unsigned()) {
      generation = g.get<std::uint64_t>();
    } else if (g.is_number_integer() && g.get<std::int64_t>() >= 0) {
      generation = static_cast<std::uint64_t>(g.get<std::int64_t>());
    } else if (g.is_number_float()) {
      const double d = g.get<double>();
      // 7.0 becomes 7, while 7.5 and -1 are refused. The bound lies below 2^64, about 1.845e19,
      // because converting a larger double would be undefined.
      if (d >= 0 && std::floor(d) == d && d < 1.8e19) generation = static_cast<std::uint64_t>(d);
    }
  }
  if (!generation) return fail(std::string(kUnverifiable));
  auto target = paste_.capture_paste_target(*generation, false);
  if (!target) return fail(target.error());
  json::Value paste = json::Value::object();
  paste["target"] = std::move(*target);
  // A missing text is passed on as null, leaving the decision to the paste delivery.
  paste["text"] = request.contains("text") ? request["text"] : json::Value(nullptr);
  return paste_.paste_with_receipt(paste, true);
}

Result<json::Value> DesktopAdapter::compat_paste_class_check(std::uint64_t window, std::uint32_t process_id) {
  // The window and process the start captured, never whatever is in front
  // now: when the focus moved meanwhile, the check refuses.
  if (!window) return fail(std::string(kUnverifiable));
  return paste_.compat_paste_class_check(window, process_id);
}

}  // namespace kiv::delivery
