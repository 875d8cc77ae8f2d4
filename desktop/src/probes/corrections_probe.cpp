/*
 * Runs one review session per row of kActions against the live session state, the database and the
 * voice bar's page. For each row open_synthetic_review prepares the session, the main thread runs
 * the page scripts, and check_outcome reads back what the click left behind. Checks collect in one
 * JSON array, while a step that cannot run at all ends the probe with its error. Both helpers
 * release their locks on return, so none is held during a wait or a main-thread call.
 */
#include "probes/corrections_probe.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "context/app_state.hpp"
#include "context/configuration.hpp"
#include "context/stage_trace.hpp"
#include "corrections/correction_prompt.hpp"
#include "corrections/result_corrections.hpp"
#include "session/dictation.hpp"
#include "views/voicebar_checks.hpp"
#include "views/windows.hpp"

namespace kiv {

namespace {

using namespace std::chrono_literals;

// One round of the probe: the button to click and what the click must leave behind. `name` also
// prefixes the round's check names and is the mode in the page's report.
struct Action {
  std::string_view name;
  std::string_view button;  // the selector of the review's button
  SessionPhase settles_in;  // the phase the session ends in after the click
  bool corrected;           // whether the stored result reads the fixed sentence
};

// Replace and keep end in the same phase and differ in the stored text; keep and cancel leave the
// same text and differ in the phase. Each pair of expectations is therefore unique to its row.
constexpr std::array<Action, 3> kActions = {{
    {"replace", "[data-correction-apply]", SessionPhase::completed, true},
    {"keep", "[data-correction-keep]", SessionPhase::completed, false},
    {"cancel", "[data-correction-cancel]", SessionPhase::cancelled, false},
}};

// Fixed waits, not polls: the probe looks once after each, so a slower page shows up as failed
// checks rather than an error. Three rounds wait 3 x (1400 + 1100) = 7500 ms.
constexpr auto kReviewShown = 1400ms;
constexpr auto kClickSettled = 1100ms;

// The phases a leftover dictation is cancelled from before each action.
bool cancellable(SessionPhase p) {
  // Delivering is left out on purpose of the switch: it falls to the default, stays as it is, and
  // open_synthetic_review then refuses it as busy.
  switch (p) {
    case SessionPhase::preparing:
    case SessionPhase::listening:
    case SessionPhase::processing:
    case SessionPhase::awaiting_correction:
    case SessionPhase::ready: return true;
    default: return false;
  }
}

// A result as a dictation of the sample sentence stores it, read through the
// store's own reader.
Result<ResultRecord> synthetic_result() {
  // The id 0 is only a starting value; open_synthetic_review goes on with the record that
  // insert_result returns.
  json::Value v = json::Value::object();
  v["id"] = 0;
  v["created"] = system_clock().now_unix();
  v["scene"] = "chat";
  v["layout"] = "paragraph";
  v["revision"] = 0;
  v["original"] = kCorrectionSample;
  v["text"] = kCorrectionSample;
  v["risks"] = json::Value::array();
  v["app"] = "Synthetic correction check";
  v["delivery"] = "preview";
  v["feedback"] = false;
  return parse_result_record(json::write(v));
}

// Reports through the page what the bar shows; read back from the stage
// trace only.
std::string dom_report_script(std::string_view mode) {
  // Doubled braces are fmt's escape for a single one; the lone {} takes the mode, written as JSON
  // so that it is a quoted JavaScript string. Without a cancel button actionsFit is false, not an
  // error.
  return fmt::format(
      "(function(){{var api=window.__KIV__;if(!api)return;"
      "var bar=document.querySelector('.voicebar'),c=document.querySelector('[data-correction-cancel]');"
      "api.invoke('report_frontend_state',{{stage:JSON.stringify({{kind:'correction-native-dom',mode:{},"
      "rendered:!!document.querySelector('.correction-review'),"
      "waveHidden:!!(bar&&bar.classList.contains('hidden')),"
      "actionsFit:!!c&&c.getBoundingClientRect().bottom<=window.innerHeight}})}});}})();",
      json::write(json::Value(std::string(mode))));
}

std::string click_script(std::string_view selector) {
  // Writing the selector as JSON quotes and escapes it for the script. When nothing matches,
  // querySelector gives null and the click throws inside the page.
  return fmt::format("document.querySelector({}).click();", json::write(json::Value(std::string(selector))));
}

Status in_bar(ports::Shell& shell, std::string script) {
  // The closure owns the script and moves it out when it runs, hence `mutable`; it can serve one
  // call only.
  return ports::run_on_main_status(
      shell, [&shell, s = std::move(script)]() mutable { return shell.evaluate_script(kVoicebarLabel, std::move(s)); });
}

// Steps 1 to 5 of an action under the session lock: a fresh dictation of the
// sample sentence, stored and waiting on its review. Answers the session id.
Result<std::uint64_t> open_synthetic_review(AppState& state) {
  // Held until the return, so no other thread sees a half-prepared session.
  auto s = state.session.lock();
  if (cancellable(s->session.phase)) s->session.phase = SessionPhase::cancelled;
  s->correction_prompt.reset();
  s->resolved_correction_session.reset();
  // The session's book is replaced in memory by one pair, so "Kvi" in the sample is the one phrase
  // to correct, whatever the stored book holds.
  s->book = corrections::Book{};
  const std::array<corrections::Pair, 1> pair = {{{"Kvi", "Kiv"}}};
  if (auto added = corrections::add_correction_pairs(s->book, pair); !added) return fail(added.error());
  if (is_busy_phase(s->session.phase)) return fail(std::string(kStartBusy));
  // At the maximum the increment below would wrap to 0 and break the rising order of session ids.
  if (s->session.id == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kSessionLimit));
  ++s->session.id;
  s->session.phase = SessionPhase::processing;
  s->session.delivery_claimed = false;
  s->target = json::Value::object();
  // Nothing of the probe is ever typed into another window.
  s->settings.auto_input = false;
  s->notice.reset();
  s->answer.clear();
  auto record = synthetic_result();
  if (!record) return fail(record.error());
  {
    // Taken inside the session lock; check_outcome nests the two in the same order, and reversing
    // either could deadlock.
    auto db = state.database.lock();
    auto stored = insert_result(*db, std::move(*record));
    if (!stored) return fail(stored.error());
    record = std::move(stored);
  }
  s->result = *record;
  // Comes after the insert, because the prompt must refer to the record as stored.
  if (auto opened = open_correction_prompt(*s, *record, true); !opened) return fail(opened.error());
  return s->session.id;
}

// The three store and session checks once the click has settled.
Status check_outcome(AppState& state, const Action& action, std::uint64_t id, json::Value& checks) {
  auto s = state.session.lock();
  auto db = state.database.lock();
  if (!s->result) return fail(std::string(kMissingSyntheticResult));
  const ResultRecord& result = *s->result;
  auto edit = read_correction_edit(*db, result.id);
  if (!edit) return fail(edit.error());
  std::string effective;
  // A saved edit takes precedence. Without one the row is loaded again instead of trusting the
  // session's copy: after replace the edit reads "Kiv", after keep the row still reads "Kvi".
  if (*edit) {
    effective = (*edit)->text;
  } else {
    auto stored = load_result(*db, result.id);
    if (!stored) return fail(stored.error());
    effective = stored->text;
  }
  const std::string prefix(action.name);
  push_probe_check(checks, prefix + "_actual_database_result",
                   effective == (action.corrected ? kCorrectionFixed : kCorrectionSample));
  // Holds even after replace, since a correction is saved as a separate edit beside the result.
  push_probe_check(checks, prefix + "_original_is_immutable",
                   result.text == kCorrectionSample && result.original == result.text);
  // Comparing the id makes a session started in the meantime fail the check instead of passing for
  // this one.
  push_probe_check(checks, prefix + "_phase_and_prompt_cleared",
                   s->session.id == id && !s->correction_prompt && s->session.phase == action.settles_in);
  return {};
}

}  // namespace

Result<json::Value> run_corrections_probe(App& app, const ProbeWait& wait) {
  // Runs before anything is hidden or changed; only success matters here, the folder itself is not
  // used.
  if (auto gate = diagnostic_directory(app.arguments()); !gate) return fail(gate.error());
  ports::Shell& shell = app.shell();
  auto windows = ports::run_on_main(shell, [&shell]() -> Result<json::Value> {
    if (!shell.has_window(kMainLabel)) return fail("Missing main");
    if (!shell.has_window(kVoicebarLabel)) return fail("Missing overlay");
    return json::Value(nullptr);
  });
  if (!windows) return fail(windows.error());

  auto& state = app.state<AppState>();
  json::Value checks = json::Value::array();
  for (const Action& action : kActions) {
    auto id = open_synthetic_review(state);
    if (!id) return fail(id.error());

    auto hidden = ports::run_on_main_status(shell, [&shell] { return shell.hide_window(kMainLabel); });
    if (!hidden) return fail(hidden.error());
    emit_session_updated(app, true);
    wait(kReviewShown);

    // Must be gathered while the review is still open, that is before the click.
    auto focus = nonactivating_window_evidence(app, std::string(kInspectionInterrupted));
    if (!focus) return fail(focus.error());
    // A missing key, or a value other than the boolean true, reads as false.
    const auto flag = [&](const char* key) { return focus->value(key, json::Value(false)) == json::Value(true); };
    push_probe_check(checks, std::string(action.name) + "_native_nonactivating_panel",
                     flag("nonactivating_panel") && !flag("key") && !flag("main"));

    // Only a script that cannot be run ends the probe; what the page reports is not among the
    // checks.
    if (auto shown = in_bar(shell, dom_report_script(action.name)); !shown) return fail(shown.error());
    // The page's own handler answers the click, exactly as for a user.
    if (auto clicked = in_bar(shell, click_script(action.button)); !clicked) return fail(clicked.error());
    wait(kClickSettled);

    if (auto checked = check_outcome(state, action, *id, checks); !checked) return fail(checked.error());
  }

  // Ends a review that the last click may have left open.
  cancel_session(app);
  (void)ports::run_on_main(shell, [&app]() -> Result<json::Value> {
    show_main_window(app);
    return json::Value(nullptr);
  });

  // Has to run before `checks` is moved into the answer below.
  bool passed = true;
  for (const auto& c : checks) passed = passed && c["passed"] == true;
  json::Value answer = json::Value::object();
  answer["passed"] = passed;
  answer["checks"] = std::move(checks);
  // Constants of the method: the click comes from a script, no sound is recorded, and auto_input
  // is off.
  answer["physical_click"] = false;
  answer["audio"] = false;
  answer["external_insertion"] = false;
  return answer;
}

// The registered command really sleeps in its waits; a test can pass a `wait` that merely advances
// a clock.
void register_corrections_probe(CommandDispatcher& d) {
  // Its waits take seconds: it runs beside the command workers, which the
  // page's own commands need meanwhile.
  (void)d.register_body(
      "probe_corrections",
      [](CommandCall& c) { return run_corrections_probe(c.app, [](auto ms) { std::this_thread::sleep_for(ms); }); },
      BodyRuns::beside_workers);
}

}  // namespace kiv
