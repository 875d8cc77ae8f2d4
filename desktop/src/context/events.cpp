/*
 * Each emission forwards one named event to the shell and hands back its status. New and edited
 * results share the event name, so a page tells them apart by payload: a bare number or an object.
 * The window functions only fill in configurations.
 */
#include "context/events.hpp"

namespace kiv {

Status broadcast_session_updated(App& app) { return app.shell().emit("session-updated", json::Value()); }

Status emit_result_ready(App& app, std::int64_t result_id) {
  return app.shell().emit("result-ready", json::Value(result_id));
}

Status emit_result_edited(App& app, std::int64_t result_id) {
  json::Value payload = json::Value::object();
  payload["edited"] = result_id;
  return app.shell().emit("result-ready", payload);
}

ports::WindowConfig input_cover_window_builder(App&, std::string page) {
  ports::WindowConfig w;
  w.label = "input-cover";
  w.url = std::move(page);
  w.width = 420;
  w.height = 180;
  return w;
}

ports::WindowConfig synthetic_window_title(ports::WindowConfig builder) {
  builder.title = "Synthetic other window";
  return builder;
}

}  // namespace kiv
