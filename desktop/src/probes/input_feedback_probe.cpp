/*
 * Plays each failure case in a fixed order: hide the main window, note which process has the
 * focus, claim a new session, end it with a notice, then look at the windows again. Window
 * questions go to the main thread through run_on_main, while the waits between steps run on the
 * calling thread. Each finding is appended to one JSON array as a named check. A step that cannot
 * be carried out ends the probe with its error instead, and the main window comes back only after
 * both cases have run.
 */
#include "probes/input_feedback_probe.hpp"

#include <limits>
#include <thread>
#include <utility>

#include "context/app_state.hpp"
#include "context/services.hpp"
#include "context/stage_trace.hpp"
#include "session/dictation.hpp"
#include "views/windows.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBar = "voicebar";

// The number may be stored as signed or unsigned, so both forms are read. A missing, negative or
// non-integer pid gives 0.
std::uint32_t pid_of(const json::Value& capture) {
  if (!capture.is_object() || !capture.contains("pid")) return 0;
  const auto& pid = capture["pid"];
  if (pid.is_number_unsigned()) return static_cast<std::uint32_t>(pid.get<std::uint64_t>());
  if (pid.is_number_integer() && pid.get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(pid.get<std::int64_t>());
  return 0;
}

Result<json::Value> capture(App& app) {
  auto* services = app.try_state<Services>();
  if (!services || !services->platform) return fail(std::string(ports::kUnsupportedPlatformAction));
  return services->platform->capture_target(false);
}

// Whether the window is shown, asked on the main thread; an error counts as
// not visible.
bool visible(App& app, std::string_view label) {
  ports::Shell& shell = app.shell();
  auto seen = ports::run_on_main(shell, [&]() -> Result<json::Value> {
    if (!shell.has_window(label)) return fail(std::string("Missing window"));
    return json::Value(shell.is_visible(label));
  });
  return seen && seen->is_boolean() && seen->get<bool>();
}

}  // namespace

Result<json::Value> probe_input_feedback(App& app, const ProbeWait& wait) {
  // The gate comes first, so a refused run has hidden no window and touched no session.
  if (auto gate = diagnostic_directory(app.arguments()); !gate) return fail(gate.error());
  ports::Shell& shell = app.shell();
  auto& state = app.state<AppState>();
  json::Value checks = json::Value::array();
  const std::pair<std::string_view, NoticeCode> cases[] = {{"empty_audio", NoticeCode::no_audio},
                                                           {"no_device", NoticeCode::no_microphone}};
  for (const auto& [name, notice] : cases) {
    auto hidden = ports::run_on_main(shell, [&]() -> Result<json::Value> {
      if (!shell.has_window(kMainLabel)) return fail(std::string("Missing window"));
      (void)shell.hide_window(kMainLabel);
      return json::Value(nullptr);
    });
    if (!hidden) return fail(hidden.error());
    wait(150ms);
    // This capture is the baseline: its pid is compared with a second capture once the notice is
    // up.
    auto before = capture(app);
    if (!before) return fail(before.error());
    json::Value target = *before;
    // An answer that is not an object becomes an empty one, so that display_id can be set below;
    // its pid then reads as 0.
    if (!target.is_object()) target = json::Value::object();
    const std::uint32_t pid = pid_of(target);
    // The voice bar's display, as a dictation start sets it.
    shell.pin_display_of_focused_window(false);
    const auto focused = shell.focused_window_pid();
    const bool same = focused && *focused == static_cast<std::int64_t>(pid);
    if (same) shell.pin_display_of_focused_window(true);
    target["display_id"] = same ? 1 : 0;
    std::uint64_t id = 0;
    {
      // The busy check and the claim share one lock, so no other dictation can start between them.
      // The block ends before finish_processing is called, which releases the lock.
      auto s = state.session.lock();
      if (is_busy_phase(s->session.phase)) return fail(std::string(kStartBusy));
      // Tested before the increment, which would otherwise wrap the id round to 0.
      if (s->session.id == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kSessionLimit));
      id = ++s->session.id;
      s->session.phase = SessionPhase::preparing;
      s->session.delivery_claimed = false;
      s->target = std::move(target);
      s->result.reset();
    }
    finish_processing(app, id, ProcessingOutcome::with_notice(notice));
    wait(250ms);
    auto bar = ports::run_on_main(shell, [&]() -> Result<json::Value> { return json::Value(shell.has_window(kBar)); });
    if (!bar) return fail(bar.error());
    if (!bar->get<bool>()) return fail(std::string("Missing bar"));
    const std::string prefix(name);
    push_probe_check(checks, prefix + "_bubble_visible", visible(app, kBar));
    auto main_shown = ports::run_on_main(shell, [&]() -> Result<json::Value> {
      if (!shell.has_window(kMainLabel)) return fail(std::string("Missing window"));
      return json::Value(shell.is_visible(kMainLabel));
    });
    // A failed query counts as a failed check here and does not end the probe.
    push_probe_check(checks, prefix + "_main_stays_hidden", main_shown && main_shown->get<bool>() == false);
    auto after = capture(app);
    if (!after) return fail(after.error());
    push_probe_check(checks, prefix + "_focus_preserved", pid_of(*after) == pid);
    // With the 250 ms above, the bar is looked at no sooner than 4.25 s after the dictation ended.
    wait(4s);
    push_probe_check(checks, prefix + "_bubble_auto_hides", !visible(app, kBar));
  }
  // Reached only when both cases ran through; an earlier error return leaves the main window
  // hidden.
  auto shown = ports::run_on_main(shell, [&]() -> Result<json::Value> {
    show_main_window(app);
    return json::Value(nullptr);
  });
  if (!shown) return fail(shown.error());
  json::Value answer = json::Value::object();
  answer["checks"] = std::move(checks);
  return answer;
}

// The body sleeps 150 ms, 250 ms and 4 s per case, 8.8 s in all, on the thread that runs it, and
// it needs the main thread free to answer run_on_main.
void register_input_feedback_probe(CommandDispatcher& d) {
  (void)d.register_body(
      "probe_input_feedback",
      [](CommandCall& c) { return probe_input_feedback(c.app, [](auto ms) { std::this_thread::sleep_for(ms); }); },
      BodyRuns::beside_workers);
}

}  // namespace kiv
