#include "probes/probe_commands.hpp"

#include <array>
#include <future>
#include <memory>

#include "context/services.hpp"
#include "context/stage_trace.hpp"
#include "probes/corrections_probe.hpp"
#include "probes/input_feedback_probe.hpp"
#include "probes/input_probe.hpp"
#include "session/hotkeys.hpp"
#include "views/voicebar_checks.hpp"

namespace kiv {
namespace {

constexpr std::array<std::string_view, 5> kFixtureChords = {"Fn", "Fn+Space", "Super+KeyC", "Shift+Super+Slash",
                                                            "Super+ArrowLeft"};

// Posts `task` to the main thread and waits for its answer; a task dropped
// unrun answers `dropped_text`, a failed post the shell's own error.
Result<json::Value> ask_main_thread(App& app, std::function<Result<json::Value>()> task,
                                    std::string_view dropped_text) {
  auto answer = std::make_shared<std::promise<Result<json::Value>>>();
  auto future = answer->get_future();
  auto posted = app.shell().post([answer, task = std::move(task)] { answer->set_value(task()); });
  if (!posted) return std::unexpected(posted.error());
  answer.reset();  // the queued task holds the only promise now
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string(dropped_text));
  }
}

}  // namespace

json::Value probe_clipboard_begin_request() {
  json::Value request = json::Value::object();
  request["action"] = "probe_clipboard";
  request["mode"] = "begin";
  return request;
}

Result<json::Value> probe_capture(App& app, std::string_view chord) {
  if (!has_argument(app.arguments(), "--verify-ui")) return std::unexpected(std::string(kIsolatedTestsOnly));
  bool known = false;
  for (auto c : kFixtureChords) known = known || c == chord;
  if (!known) return std::unexpected(std::string("Unsupported fixture"));
  // On the main thread the chord arrives as a press during the settings
  // page's capture would: it reaches the page only while that capture is open.
  return ask_main_thread(
      app,
      [&app, text = std::string(chord)]() -> Result<json::Value> {
        (void)deliver_captured_chord(app, text);
        return json::Value(nullptr);
      },
      "Capture probe interrupted");
}

Result<json::Value> probe_voicebar(App& app) {
  if (!has_argument(app.arguments(), "--verify-ui")) return std::unexpected(std::string(kIsolatedTestsOnly));
  if (!app.shell().has_window("voicebar")) return std::unexpected(std::string("Missing voice bar"));
  return ask_main_thread(
      app, [&app] { return measure_voicebar_displays(app); }, "Display probe interrupted");
}

Result<json::Value> probe_composer(App& app) {
  if (auto gate = diagnostic_directory(app.arguments()); !gate) return std::unexpected(gate.error());
  // The fixture tool is not part of this platform; nothing is started.
  return std::unexpected(std::string("No such file or directory (os error 2)"));
}

Result<json::Value> probe_fixture_clipboard(App& app) {
  if (auto gate = diagnostic_directory(app.arguments()); !gate) return std::unexpected(gate.error());
  auto* services = app.try_state<Services>();
  if (!services || !services->platform) {
    return std::unexpected(std::string(ports::kUnsupportedPlatformAction));
  }
  auto begun = services->platform->perform(probe_clipboard_begin_request());
  if (!begun) return std::unexpected(begun.error());
  // No adapter of this platform serves the fixture probes beyond this point.
  return std::unexpected(std::string(ports::kUnsupportedPlatformAction));
}

Result<json::Value> probe_overlay(App& app) {
  if (auto gate = diagnostic_directory(app.arguments()); !gate) return std::unexpected(gate.error());
  if (!app.shell().has_window("main")) return std::unexpected(std::string("Missing main"));
  if (!app.shell().has_window("voicebar")) return std::unexpected(std::string("Missing bar"));
  // Restoring the bar's position changes nothing on this platform.
  return probe_fixture_clipboard(app);
}

Result<json::Value> probe_overlay_event(App& app, std::string_view window, double x, double y, std::int32_t) {
  if (auto gate = diagnostic_directory(app.arguments()); !gate) return std::unexpected(gate.error());
  if (window != "voicebar" || !std::isfinite(x) || !std::isfinite(y)) {
    return std::unexpected(std::string("Isolated voice overlay only"));
  }
  // The main-thread step posts no synthetic event here and answers no.
  auto posted = ask_main_thread(
      app, []() -> Result<json::Value> { return json::Value(false); }, "Could not post overlay test event");
  if (!posted) return posted;
  return std::unexpected(std::string("Could not post overlay test event"));
}

void register_probe_commands(CommandDispatcher& d) {
  register_input_probe_command(d);
  register_input_feedback_probe(d);
  register_corrections_probe(d);
  (void)d.register_body("probe_capture", [](CommandCall& c) { return probe_capture(c.app, c.text("chord")); });
  (void)d.register_body("probe_voicebar", [](CommandCall& c) { return probe_voicebar(c.app); });
  (void)d.register_body("probe_composer", [](CommandCall& c) { return probe_composer(c.app); });
  (void)d.register_body("probe_selection", [](CommandCall& c) { return probe_fixture_clipboard(c.app); });
  (void)d.register_body("probe_locked_target", [](CommandCall& c) { return probe_fixture_clipboard(c.app); });
  (void)d.register_body("probe_overlay", [](CommandCall& c) { return probe_overlay(c.app); });
  (void)d.register_body("probe_overlay_event", [](CommandCall& c) {
    const auto& kind = c.value("kind");
    auto k = kind.is_number_integer() ? static_cast<std::int32_t>(kind.get<std::int64_t>()) : 0;
    return probe_overlay_event(c.app, c.window, c.number("x"), c.number("y"), k);
  });
}

}  // namespace kiv
