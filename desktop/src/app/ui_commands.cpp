/*
 * Carries out the pages' commands for results, history, restart, readiness and the voice bar, and
 * registers them with the dispatcher. Handlers reach shared data through AppState, whose session
 * and database have separate locks; where both are held, the session comes first. Platform
 * actions, the shell's exit and the bar announcement happen after those locks are released. Some
 * work is reached through the hooks of SessionLinks, which may be unset and are tested before use.
 * Window facts for the readiness report are gathered on the main thread.
 */
#include "app/ui_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/restart.hpp"
#include "app/test_probe.hpp"
#include "context/build_info.hpp"
#include "context/configuration.hpp"
#include "context/events.hpp"
#include "context/session_links.hpp"
#include "context/stage_trace.hpp"
#include "corrections/result_corrections.hpp"
#include "models/routes.hpp"
#include "ports/executable.hpp"
#include "ports/linux/desktop_actions.hpp"
#include "ports/platform_adapter.hpp"
#include "probes/corrections_probe.hpp"
#include "session/session_snapshot.hpp"
#include "store/results.hpp"
#include "store/settings.hpp"
#include "views/permissions.hpp"
#include "views/voicebar.hpp"
#include "views/voicebar_drag.hpp"

namespace kiv {

namespace {

constexpr std::string_view kNoResult = "无结果";

// A phase not listed counts as idle, so a new working phase must be added here or a restart could
// cut it off. The ready phase is left out: a result that only waits does not hold up a restart.
bool busy(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::preparing:
    case SessionPhase::listening:
    case SessionPhase::processing:
    case SessionPhase::awaiting_correction:
    case SessionPhase::delivering: return true;
    default: return false;
  }
}

Result<json::Value> perform_platform_action(App& app, json::Value request) {
  SessionLinks* links = session_links(app);
  if (!links || !links->platform_action) return fail(std::string(ports::kUnsupportedPlatformAction));
  return links->platform_action(std::move(request));
}

Result<json::Value> copy_result(App& app, std::int64_t id) {
  auto& state = app.state<AppState>();
  std::string text;
  // Ids from 1 up name stored results; any other id means the session's current result. The text
  // is copied out so that both locks are free before the platform action runs.
  if (id >= 1) {
    auto db = state.database.lock();
    auto record = load_result(*db, id);
    if (!record) return fail(record.error());
    auto edit = read_correction_edit(*db, id);
    if (!edit) return fail(edit.error());
    // A stored correction edit wins over the recorded text.
    text = *edit ? (*edit)->text : record->text;
  } else {
    auto session = state.session.lock();
    if (!session->result) return fail(std::string(kNoResult));
    text = session->result->text;
  }
  json::Value request = {{"action", "copy"}, {"text", std::move(text)}};
  if (auto copied = perform_platform_action(app, std::move(request)); !copied) return fail(copied.error());
  // The session was unlocked during the copy and may have moved on, so phase and id are checked
  // afresh. Copying stored result 3 while result 7 waits leaves the phase alone.
  auto session = state.session.lock();
  // Copying the waiting result ends that dictation: its delivery will not
  // happen. An older stored result never touches a newer dictation.
  if (session->session.phase == SessionPhase::ready && session->result && session->result->id == id) {
    session->session.phase = SessionPhase::cancelled;
  }
  return json::Value(nullptr);
}

}  // namespace

namespace {

Result<json::Value> clear_history(App& app) {
  auto& state = app.state<AppState>();
  SessionLinks* links = session_links(app);
  bool ended = false;
  {
    // The session stays locked while the results are deleted, so no thread that locks it can find
    // a result whose stored record is already gone. Other code that nests the two locks must use
    // this order, or two threads can block each other.
    auto session = state.session.lock();
    {
      auto db = state.database.lock();
      // A failed delete returns before the session is touched, so its result and phase stay as
      // they were.
      if (auto cleared = clear_results(*db); !cleared) return fail(cleared.error());
    }
    session->result.reset();
    auto phase = session->session.phase;
    // Both phases wait for something to be done with the result just removed, so they end as
    // cancelled; a phase such as listening goes on.
    if (phase == SessionPhase::awaiting_correction || phase == SessionPhase::ready) {
      session->session.phase = SessionPhase::cancelled;
      ended = true;
    }
    if (links && links->drop_correction_prompt) links->drop_correction_prompt(*session);
  }
  if (ended) announce_hidden_bar(app);
  return json::Value(nullptr);
}

Result<json::Value> restart_for_permissions(App& app) {
  if (has_argument(app.arguments(), "--verify-ui")) return fail("Restart is disabled in isolated tests");
  {
    auto session = app.state<AppState>().session.lock();
    if (busy(session->session.phase)) return fail("请先完成当前录音或处理 / Finish the current recording first");
  }
  // The flag is set before exit, so code that runs during shutdown can already see that a restart
  // was asked for.
  if (auto* restart = app.try_state<RestartRequest>()) restart->requested.store(true);
  app.shell().exit(kRestartExitCode);
  return json::Value(nullptr);
}

Result<json::Value> reveal_application() {
  auto path = ports::running_executable_path();
  if (!path) return fail(path.error());
  if (auto shown = ports::reveal_in_file_manager(*path); !shown) return fail(shown.error());
  return json::Value(nullptr);
}

Status write_text_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail("cannot open " + path);
  out << text;
  // Flushing first brings errors of buffered writes, such as a full disk, into the stream state
  // before it is tested.
  out.flush();
  if (!out) return fail("cannot write " + path);
  return {};
}

// Answers true only for the main window with --verify-ui, and not in either --windows- probe mode.
// With --smoke-test the report is written before the answer, so a failed check or write becomes
// the command's error.
Result<json::Value> report_ui_ready(App& app, const std::string& window) {
  if (window != kMainLabel) return json::Value(false);
  const ArgumentList& args = app.arguments();
  if (has_argument(args, "--windows-input-probe")) return json::Value(false);
  if (has_argument(args, "--windows-corrections-probe")) {
    auto answer = run_corrections_probe(app, [](auto ms) { std::this_thread::sleep_for(ms); });
    if (!answer) return fail(answer.error());
    auto folder = diagnostic_directory(args);
    if (!folder) return fail(folder.error());
    auto output = value_after(args, "--smoke-test");
    if (!output) return fail("Missing probe output");
    // Only the file name of the report path is used, placed in the diagnostic directory:
    // "/a/report.json" and the folder "/b" give "/b/report.json". A path ending in a slash has no
    // file name and is refused.
    const auto name = std::filesystem::path(*output).filename();
    if (name.empty()) return fail("Invalid probe output");
    const auto path = std::filesystem::path(*folder) / name;
    if (auto written = write_text_file(path.string(), json::write_pretty(*answer)); !written) {
      return fail(written.error());
    }
    return json::Value(false);
  }
  if (auto path = value_after(args, "--smoke-test")) {
    auto report = readiness_report(app);
    if (!report) return fail(report.error());
    if (auto written = write_text_file(*path, json::write_pretty(*report)); !written) return fail(written.error());
  }
  return json::Value(has_argument(args, "--verify-ui"));
}

}  // namespace

// A missing voice bar, or missing bar checks, fails the report; a missing main window is only
// recorded, as handle 0, not visible and size null.
Result<json::Value> readiness_report(App& app) {
  ports::Shell& shell = app.shell();
  SessionLinks* links = session_links(app);
  auto seen = ports::run_on_main(shell, [&]() -> Result<json::Value> {
    json::Value w = json::Value::object();
    w["overlay"] = shell.has_window(kVoicebarLabel);
    bool main = shell.has_window(kMainLabel);
    w["handle"] = main ? shell.native_handle(kMainLabel) : 0;
    // A window that cannot be found is not visible.
    w["visible"] = main && shell.is_visible(kMainLabel);
    auto rect = main ? shell.window_rect(kMainLabel) : Result<ports::WindowRect>(fail("no main window"));
    w["size"] = rect ? json::Value(json::Value::array({rect->width, rect->height})) : json::Value(nullptr);
    w["tray"] = shell.has_tray("kiv-tray");
    return w;
  });
  if (!seen) return fail(seen.error());
  if (!(*seen)["overlay"].get<bool>()) return fail("Missing overlay");
  if (!links || !links->overlay_checks) return fail("Voice-bar checks are not available in this build");
  auto overlay = ports::run_on_main(
      shell, [&]() { return links->overlay_checks(app); }, "Overlay probe interrupted");
  if (!overlay) return fail(overlay.error());

  auto& state = app.state<AppState>();
  bool hotkeys = false;
  // Phase and shortcut state are copied under the lock; the permission and credential lookups
  // below then run with no lock held.
  std::string phase;
  {
    auto session = state.session.lock();
    hotkeys = session->shortcuts_ready;
    phase = std::string(word(session->session.phase));
  }
  Settings settings;
  {
    auto db = state.database.lock();
    settings = load_settings(*db);
  }
  json::Value report = json::Value::object();
  report["bundle"] = kAppIdentifier;
  report["captured_audio"] = false;
  report["hotkeys"] = hotkeys;
  report["ipc"] = "ready";
  report["login_background"] = has_autostart_flag(app.arguments());
  report["main_native_handle"] = (*seen)["handle"];
  report["main_visible"] = (*seen)["visible"];
  report["overlay"] = std::move(*overlay);
  report["permissions"] = permission_status(app.ports().audio);
  report["phase"] = phase;
  report["size"] = (*seen)["size"];
  report["trial"] = build_trial_state(settings, app.ports().credentials);
  report["tray_ready"] = (*seen)["tray"];
  report["version"] = kAppVersion;
  report["webview"] = "main";
  return report;
}

void register_ui_commands(CommandDispatcher& d) {
  (void)d.register_body("snapshot", [](CommandCall& c) -> Result<json::Value> {
    json::Value snapshot = session_snapshot(c.app);
    test_probe_snapshot(c.app, c.window, snapshot);
    return snapshot;
  });

  (void)d.register_body("copy_result",
                        [](CommandCall& c) -> Result<json::Value> { return copy_result(c.app, c.int64("id")); });

  (void)d.register_body("clear_history", [](CommandCall& c) -> Result<json::Value> { return clear_history(c.app); });

  (void)d.register_body("restart_for_permissions",
                        [](CommandCall& c) -> Result<json::Value> { return restart_for_permissions(c.app); });

  (void)d.register_body("reveal_application", [](CommandCall&) -> Result<json::Value> { return reveal_application(); });

  (void)d.register_body("report_ui_ready",
                        [](CommandCall& c) -> Result<json::Value> { return report_ui_ready(c.app, c.window); });

  (void)d.register_body("fit_voicebar", [](CommandCall& c) -> Result<json::Value> {
    App& app = c.app;
    return fit_voicebar(app.shell(), c.number("height"), [&app](double height) { (void)resize_overlay(app, height); });
  });

  (void)d.register_body("drag_voicebar", [](CommandCall& c) -> Result<json::Value> {
    // The drag gets its clock and its sleep as functions; the sleep given here blocks whichever
    // thread calls it.
    DragTiming timing;
    timing.now = [] { return std::chrono::steady_clock::now(); };
    timing.wait = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    return run_voicebar_drag(c.app.shell(), timing);
  });
}

}  // namespace kiv
