#include "delivery/target_capture.hpp"

#include "delivery/delivery_texts.hpp"

namespace kiv::delivery {

InputDelivery::InputDelivery(DeliveryEnvironment& env, PasteDelivery& paste, UiaWorker& uia)
    : env_(env), paste_(paste), uia_(uia) {}

Result<json::Value> InputDelivery::capture_input_target(ports::WindowId window, std::uint32_t pid) {
  paste_.clear_paste_target();
  const auto generation = uia_.invalidate();
  env_.stage("request_capture");
  UiaRequest request;
  request.kind = UiaKind::capture;
  request.window = window;
  request.process_id = pid;
  request.generation = generation;
  return uia_.call(std::move(request));
}

Result<json::Value> InputDelivery::dispatch_to_target(const json::Value& request, bool insert) {
  std::string adapter;
  if (request.is_object() && request.contains("target") && request["target"].is_object() &&
      request["target"].contains("input_adapter") && request["target"]["input_adapter"].is_string())
    adapter = request["target"]["input_adapter"].get<std::string>();
  if (adapter == "current_paste" || adapter == "compat_paste") return paste_.paste_with_receipt(request, insert);
  if (adapter == "uia_unicode" || adapter == "uia_value") {
    UiaRequest deliver;
    deliver.kind = UiaKind::deliver;
    deliver.insert = insert;
    deliver.payload = request;
    deliver.generation = uia_.generation();
    return uia_.call(std::move(deliver), insert ? typing_allowance(request) : std::chrono::milliseconds{});
  }
  // No capture here ever holds a system edit control.
  return fail(std::string(kUnverifiable));
}

json::Value InputDelivery::target_action() {
  auto& w = env_.windows;
  const auto window = w.foreground_window();
  if (!window || !w.is_window(window)) return json::Value::object();
  const std::uint32_t pid = w.window_process(window).value_or(0);
  if (pid == w.own_process_id()) return json::Value::object();
  const std::string image = pid ? w.process_image_name(pid) : std::string();
  json::Value target = json::Value::object();
  target["pid"] = pid;
  target["hwnd"] = window;
  target["app"] = image;
  target["name"] = image;
  target["bundle"] = image;
  target["selection"] = "";
  target["length"] = 0;
  target["delivery_supported"] = false;
  if (auto captured = capture_input_target(window, pid); captured && captured->is_object())
    for (auto& [key, value] : captured->items()) target[key] = value;
  return target;
}

}  // namespace kiv::delivery
