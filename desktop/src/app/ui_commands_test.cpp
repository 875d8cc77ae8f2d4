// The web UI's own commands, called as the pages call them: through the
// dispatcher of an application set up on the fake shell.
#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <fstream>
#include <limits>

#include "app/command_bodies.hpp"
#include "app/restart.hpp"
#include "base/clock.hpp"
#include "context/app_database.hpp"
#include "context/app_state.hpp"
#include "context/configuration.hpp"
#include "context/session_links.hpp"
#include "corrections/result_corrections.hpp"
#include "ports/fake/fake_shell.hpp"
#include "ports/platform_adapter.hpp"
#include "session/session_snapshot.hpp"
#include "store/results.hpp"
#include "testing/fake_ports.hpp"
#include "testing/scoped_env.hpp"
#include "testing/test_dir.hpp"
#include "views/setup.hpp"
#include "views/voicebar_drag.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Fixture for the commands: `start()` builds the application, `set_session()` and `stored()` put
// it in the state a case needs, and `call()` sends one command and brings back its answer. Copies
// to the clipboard end up in `copied_` instead of on a desktop.
class UiCommands : public ::testing::Test {
 protected:
  // May run several times in one test. The dispatcher is built on `*app_`, so it is dropped before
  // the application, and both are gone before the data folder changes. The shell, `restart_` and
  // `copied_` live on, so a test that loops over `start()` has to reset what it checks in them.
  void start(ArgumentList args = {"kiv"}, bool with_bar = true) {
    dispatcher_.reset();
    app_.reset();
    dir_ = testing::fresh_test_dir();
    // The set-up keeps its database in the user's data folder: one of this
    // test's own, so tests run side by side never share a history.
    data_home_.emplace("XDG_DATA_HOME", (dir_ / "data").string());
    // The fourth argument is the task runner: it runs a task at once on the calling thread, so
    // work handed to it is finished when the hand-over returns.
    app_ = std::make_unique<App>(
        shell_, build_application_context(), std::move(args), [](std::function<void()> t) { t(); }, fakes_.app_ports());
    // A second `start()` meets the windows of the first one, since the shell is kept; `has_window`
    // stops them from being created twice. Without `with_bar` the voice bar is left out, for the
    // case of a missing overlay.
    for (const auto& w : app_->context().windows) {
      if ((with_bar || w.label != "voicebar") && !shell_.has_window(w.label)) {
        ASSERT_TRUE(shell_.create_window(w));
      }
    }
    // The self-test options need a report path to set up; the commands read
    // the arguments themselves, so such cases get their state directly.
    if (!setup_app(*app_, ShortcutStarter())) {
      // When the set-up fails, the state is built here on a database in the test's folder, so the
      // commands still find an `AppState`.
      auto db = open_app_database(dir_);
      ASSERT_TRUE(db) << db.error();
      app_->manage(std::make_shared<AppState>(std::move(*db)));
    }
    links_ = std::make_shared<SessionLinks>();
    // Stands in for the desktop's copy action. A non-empty `copy_error_` is the answer and nothing
    // is recorded; otherwise the whole request is kept, so tests can compare the action as well as
    // the text.
    links_->platform_action = [this](json::Value request) -> Result<json::Value> {
      if (!copy_error_.empty()) return fail(copy_error_);
      copied_.push_back(request);
      return json::Value::object();
    };
    app_->manage(links_);
    app_->manage(restart_);
    dispatcher_ = std::make_unique<CommandDispatcher>(*app_);
    register_command_bodies(*dispatcher_);
  }

  // Sends a command as the page of `window` would. The reply only fills `answer`, a local captured
  // by reference, so the shell's queue is drained before the function returns; a command that has
  // not replied by then yields the error "no answer".
  Result<json::Value> call(std::string name, json::Value args = json::Value::object(), std::string window = "main") {
    std::optional<Result<json::Value>> answer;
    ports::Invocation inv{name, std::move(args), std::move(window),
                          ports::Reply(name, [&](Result<json::Value> r) { answer = std::move(r); })};
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv))) << name;
    shell_.drain();
    if (!answer) return fail("no answer");
    return *answer;
  }

  AppState& state() { return app_->state<AppState>(); }

  // Stores a result and returns the record as saved, with its id. A `created` of 0 means now;
  // tests of expiry pass an older time in Unix seconds.
  ResultRecord stored(std::string text, std::int64_t created = 0) {
    ResultRecord r;
    r.created = created ? created : system_clock().now_unix();
    r.text = std::move(text);
    r.original = "raw";
    auto db = state().database.lock();
    auto saved = insert_result(*db, r);
    EXPECT_TRUE(saved) << saved.error();
    return *saved;
  }

  // Writes the session directly, with no command or announcement, so a case can begin in any
  // phase. The lock ends with the function, before the command under test runs.
  void set_session(SessionPhase phase, std::optional<ResultRecord> result) {
    auto s = state().session.lock();
    s->session.id = 7;
    s->session.phase = phase;
    s->result = std::move(result);
  }

  SessionPhase phase() { return state().session.lock()->session.phase; }

  std::filesystem::path dir_;
  // The data folder stays this test's until the application is gone.
  std::optional<testing::ScopedEnv> data_home_;
  // The application uses the shell and the fake ports, so they are declared before it. Members are
  // destroyed in reverse order: first the dispatcher, then the application, then the ports, and
  // the data folder's variable after them.
  ports::FakeShell shell_;
  testing::FakePorts fakes_;
  std::unique_ptr<App> app_;
  std::shared_ptr<SessionLinks> links_;
  std::shared_ptr<RestartRequest> restart_ = std::make_shared<RestartRequest>();
  std::unique_ptr<CommandDispatcher> dispatcher_;
  std::vector<json::Value> copied_;
  std::string copy_error_;
};

// The rows fit 5 minus the whole seconds of silence, shown only at 2 or less: 2500 ms would give 3
// and shows nothing, 3999 ms gives 5 - 3 = 2, 4000 ms gives 1. From 5000 ms on it stays at 1 and
// never reaches 0. Without speech there is no countdown, and an unavailable reading is reported
// whether or not speech was seen.
TEST(AutoStopFigures, CountdownIsShownOnlyNearTheEnd) {
  struct Case {
    std::uint64_t silence_ms;
    bool speech_seen;
    bool unavailable;
    std::optional<std::uint64_t> countdown;
    bool reported_unavailable;
  };
  const Case cases[] = {
      {400, true, false, std::nullopt, false},
      {2500, true, false, std::nullopt, false},
      {3000, true, false, 2, false},
      {3999, true, false, 2, false},
      {4000, true, false, 1, false},
      {4999, true, false, 1, false},
      {5000, true, false, 1, false},
      {90000, true, false, 1, false},
      {4500, false, false, std::nullopt, false},
      {4500, true, true, std::nullopt, true},
      {100, false, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto figures = auto_stop_figures(SilenceReading{5, c.silence_ms, c.speech_seen, c.unavailable});
    EXPECT_EQ(figures.countdown, c.countdown) << c.silence_ms;
    EXPECT_EQ(figures.unavailable, c.reported_unavailable) << c.silence_ms;
  }
  // No reading at all differs from an unavailable one: neither a countdown nor the warning is
  // shown.
  auto off = auto_stop_figures(std::nullopt);
  EXPECT_FALSE(off.countdown);
  EXPECT_FALSE(off.unavailable);
}

TEST_F(UiCommands, SnapshotOfAnIdleApplicationHasTheDefaults) {
  start();
  auto snap = call("snapshot", json::Value::object(), "voicebar");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ((*snap)["session"], json::Value({{"id", 0}, {"phase", "idle"}, {"delivered", false}}));
  EXPECT_EQ((*snap)["level"], 0.0);
  EXPECT_EQ((*snap)["seconds"], 0);
  EXPECT_TRUE((*snap)["result"].is_null());
  EXPECT_TRUE((*snap)["correction"].is_null());
  EXPECT_TRUE((*snap)["notice"].is_null());
  EXPECT_TRUE((*snap)["autoStopCountdown"].is_null());
  EXPECT_EQ((*snap)["autoStopUnavailable"], false);
  EXPECT_EQ((*snap)["selection"], false);
  EXPECT_EQ((*snap)["uiLanguage"], "zh");
  // The number of keys is pinned, so a field added to or dropped from the snapshot fails here
  // until this test is changed with it.
  EXPECT_EQ(snap->size(), 17u);
}

// The correction is committed before the snapshot is taken, so `effective_text` must be "hello
// there" and not the "hello" that was stored. The level is the recorder's 2500 divided by 10000,
// which gives 0.25, and 3000 ms of silence gives the countdown 2.
TEST_F(UiCommands, SnapshotCopiesTheSessionAndTheRecorder) {
  start();
  auto result = stored("hello");
  {
    auto db = state().database.lock();
    ASSERT_TRUE(commit_result_correction(*db, result, 0, "hello", "hello there", {}));
  }
  links_->recorder_figures = [](SessionData&) -> std::optional<RecorderFigures> {
    return RecorderFigures{2500, SilenceReading{5, 3000, true, false}};
  };
  struct Case {
    json::Value target;
    bool selection;
  };
  // Only a non-empty string counts as a selection: a missing key, an empty string and a number all
  // give false.
  const Case cases[] = {{json::Value::object(), false},
                        {{{"selection", ""}}, false},
                        {{{"selection", 42}}, false},
                        {{{"selection", "picked"}}, true}};
  for (const auto& c : cases) {
    {
      // The inner block gives the session lock back before the command runs, because the snapshot
      // reads the same session.
      auto s = state().session.lock();
      s->session.phase = SessionPhase::listening;
      s->result = result;
      s->target = c.target;
      s->notice = NoticeCode::too_short;
      s->listening_since = std::chrono::steady_clock::now() - 3s;
    }
    auto snap = call("snapshot");
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ((*snap)["selection"], c.selection) << c.target;
    EXPECT_DOUBLE_EQ((*snap)["level"].get<double>(), 0.25);
    EXPECT_EQ((*snap)["autoStopCountdown"], 2);
    // A lower bound only: listening began 3 s before the steady clock's reading, and time goes on
    // until the command computes the seconds.
    EXPECT_GE((*snap)["seconds"].get<std::uint64_t>(), 3u);
    EXPECT_EQ((*snap)["notice"], "too_short");
    EXPECT_EQ((*snap)["result"]["effective_text"], "hello there");
    EXPECT_EQ((*snap)["session"]["phase"], "listening");
  }
}

TEST_F(UiCommands, CopyResultPerPhaseAndId) {
  start();
  auto older = stored("older text");
  auto current = stored("current text");
  {
    auto db = state().database.lock();
    ASSERT_TRUE(commit_result_correction(*db, current, 0, "current text", "corrected text", {}));
  }
  // Eight days old, 8 * 86400 = 691200 seconds. The record is in the database, yet copying it must
  // give the same error as an id that was never stored.
  auto expired = stored("old", system_clock().now_unix() - 8 * 86400);
  ResultRecord unstored;
  unstored.text = "not stored";

  struct Case {
    const char* name;
    SessionPhase phase;
    std::optional<ResultRecord> result;
    std::int64_t id;
    std::string copied;  // empty: refused
    std::string error;
    SessionPhase after;
  };
  // Id 0 asks for the session's current result and copies its own text, even when a correction is
  // stored; a stored id copies the corrected text. A ready session becomes cancelled when its own
  // result is copied by its id, or when an unstored one is copied with 0. It stays ready after 0
  // for a stored result and after the id of an older entry, and a completed session stays
  // completed.
  const Case cases[] = {
      {"unstored current, ready", SessionPhase::ready, unstored, 0, "not stored", "", SessionPhase::cancelled},
      {"stored current by 0", SessionPhase::ready, current, 0, "current text", "", SessionPhase::ready},
      {"stored current by id", SessionPhase::ready, current, current.id, "corrected text", "", SessionPhase::cancelled},
      {"completed stays", SessionPhase::completed, current, current.id, "corrected text", "", SessionPhase::completed},
      {"older entry", SessionPhase::ready, current, older.id, "older text", "", SessionPhase::ready},
      {"no result", SessionPhase::idle, std::nullopt, 0, "", "无结果", SessionPhase::idle},
      {"expired", SessionPhase::ready, current, expired.id, "", std::string(kResultExpired), SessionPhase::ready},
      {"missing", SessionPhase::ready, current, 9999, "", std::string(kResultExpired), SessionPhase::ready},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that one entry proves exactly one copy and an empty list proves
    // that a refused request never reached the clipboard.
    copied_.clear();
    set_session(c.phase, c.result);
    auto answer = call("copy_result", {{"id", c.id}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      ASSERT_EQ(copied_.size(), 1u) << c.name;
      EXPECT_EQ(copied_[0], json::Value({{"action", "copy"}, {"text", c.copied}})) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
      EXPECT_TRUE(copied_.empty()) << c.name;
    }
    EXPECT_EQ(phase(), c.after) << c.name;
  }

  // A failing clipboard is the answer and keeps the phase.
  copy_error_ = "clipboard busy";
  // Ready with an unstored result is the state that a successful copy turns into cancelled, so a
  // phase that is still ready shows that the change waits for the clipboard.
  set_session(SessionPhase::ready, unstored);
  auto refused = call("copy_result", {{"id", 0}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "clipboard busy");
  EXPECT_EQ(phase(), SessionPhase::ready);

  // Without a desktop adapter the copy is refused, not claimed.
  links_->platform_action = nullptr;
  auto unsupported = call("copy_result", {{"id", 0}});
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), ports::kUnsupportedPlatformAction);
}

// Clearing drops the session's result in each phase tried, but ends the session only where a
// result is waiting: ready and awaiting_correction become cancelled. Only that change is
// announced.
TEST_F(UiCommands, ClearHistoryPerPhase) {
  start();
  // Each hook records its argument. A list holding a single false therefore proves one call that
  // hides the bar or turns the shortcuts off, and an empty list proves that no call was made.
  std::vector<bool> bar_shown;
  std::vector<bool> shortcuts;
  links_->session_updated = [&](App&, bool visible) { bar_shown.push_back(visible); };
  links_->session_shortcuts = [&](App&, bool active) { shortcuts.push_back(active); };
  struct Case {
    SessionPhase phase;
    SessionPhase after;
    bool announced;
  };
  const Case cases[] = {
      {SessionPhase::idle, SessionPhase::idle, false},
      {SessionPhase::listening, SessionPhase::listening, false},
      {SessionPhase::ready, SessionPhase::cancelled, true},
      {SessionPhase::awaiting_correction, SessionPhase::cancelled, true},
      {SessionPhase::completed, SessionPhase::completed, false},
  };
  for (const auto& c : cases) {
    bar_shown.clear();
    shortcuts.clear();
    auto r = stored("text");
    set_session(c.phase, r);
    auto answer = call("clear_history");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(phase(), c.after);
    EXPECT_FALSE(state().session.lock()->result);
    EXPECT_EQ(bar_shown, c.announced ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(shortcuts, c.announced ? std::vector<bool>{false} : std::vector<bool>{});
    // The stored history is read back as well, since an empty session alone would not show that
    // the records are gone. The lock ends with the loop body, before the next case stores its
    // result.
    auto db = state().database.lock();
    auto left = list_recent_results(*db);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }

  // Without the session's own announcement the event still goes out and the
  // bar is hidden.
  links_->session_updated = nullptr;
  // The bar is made visible first; otherwise the check that it is hidden would pass without the
  // command doing anything.
  ASSERT_TRUE(shell_.show_window("voicebar"));
  set_session(SessionPhase::ready, stored("text"));
  ASSERT_TRUE(call("clear_history"));
  EXPECT_FALSE(shell_.is_visible("voicebar"));
  auto events = shell_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "session-updated");
}

TEST_F(UiCommands, RestartRefusalsAndRequest) {
  struct Case {
    ArgumentList args;
    SessionPhase phase;
    std::string error;
  };
  // The isolated-test refusal is tried in the idle phase, so only the argument can cause it.
  // `--verify-ui` counts in any position but must match in full: `--verify-ui-later` is let
  // through and meets the recording refusal instead. A completed session does not hold up the
  // restart.
  const Case cases[] = {
      {{"kiv", "--verify-ui"}, SessionPhase::idle, "Restart is disabled in isolated tests"},
      {{"kiv", "--smoke-test", "x", "--verify-ui"}, SessionPhase::idle, "Restart is disabled in isolated tests"},
      {{"kiv", "--verify-ui-later"},
       SessionPhase::listening,
       "请先完成当前录音或处理 / Finish the current recording first"},
      {{"kiv"}, SessionPhase::processing, "请先完成当前录音或处理 / Finish the current recording first"},
      {{"kiv"}, SessionPhase::delivering, "请先完成当前录音或处理 / Finish the current recording first"},
      {{"kiv"}, SessionPhase::completed, ""},
  };
  for (const auto& c : cases) {
    // The shell and the restart request outlive `start()`, so an exit code or a request left by
    // one case would hide a failure in the next.
    shell_.exit_code.reset();
    restart_->requested = false;
    start(c.args);
    set_session(c.phase, std::nullopt);
    auto answer = call("restart_for_permissions");
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      // An accepted restart leaves two marks that belong together: the exit code of the event loop
      // and the request flag. A refusal must leave neither.
      EXPECT_EQ(shell_.exit_code, kRestartExitCode);
      EXPECT_TRUE(restart_->requested);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_FALSE(shell_.exit_code);
      EXPECT_FALSE(restart_->requested);
    }
  }
}

TEST_F(UiCommands, ReportUiReadyBranches) {
  struct Case {
    const char* name;
    ArgumentList extra;
    std::string window;
    bool with_checks;
    std::string error;
    bool answer;
    bool report;
  };
  // `answer` is the value the page gets, `report` whether the report file exists afterwards.
  // `--verify-ui` alone answers true to the main window and false to the bar, and the input probe
  // turns that true into false. `--smoke-test` as the last argument has no path after it, so
  // nothing is written and `--verify-ui` decides.
  const Case cases[] = {
      {"bar", {"--verify-ui"}, "voicebar", true, "", false, false},
      {"plain", {}, "main", true, "", false, false},
      {"verify", {"--verify-ui"}, "main", true, "", true, false},
      {"input probe", {"--windows-input-probe", "--verify-ui"}, "main", true, "", false, false},
      {"smoke last", {"--verify-ui", "--smoke-test"}, "main", true, "", true, false},
      {"smoke", {"--smoke-test", "REPORT"}, "main", true, "", false, true},
      {"no checks",
       {"--smoke-test", "REPORT"},
       "main",
       false,
       "Voice-bar checks are not available in this build",
       false,
       false},
      // The corrections check passes the diagnostic gate before anything.
      {"corrections check",
       {"--windows-corrections-probe", "--smoke-test", "REPORT"},
       "main",
       true,
       "Diagnostic only",
       false,
       false},
      {"corrections check from the bar",
       {"--windows-corrections-probe", "--verify-ui"},
       "voicebar",
       true,
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    ArgumentList args{"kiv"};
    auto report_path = testing::fresh_test_dir() / "report.json";
    // REPORT is a placeholder for the path, which is known only once the case has its folder.
    for (const auto& a : c.extra) args.push_back(a == "REPORT" ? report_path.string() : a);
    start(args);
    // `start()` makes new session links each time, so the checks are absent unless they are set
    // here, after it.
    if (c.with_checks) {
      links_->overlay_checks = [](App&) -> Result<json::Value> { return json::Value({{"topmost", true}}); };
    }
    auto answer = call("report_ui_ready", json::Value::object(), c.window);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.name;
    }
    // Checked for each case, also the failing ones: an error must not leave a report behind.
    EXPECT_EQ(std::filesystem::exists(report_path), c.report) << c.name;
    if (c.report) {
      std::ifstream in(report_path);
      auto report = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
      ASSERT_TRUE(report);
      EXPECT_EQ((*report)["bundle"], "app.zenmar.windows");
      EXPECT_EQ((*report)["overlay"], json::Value({{"topmost", true}}));
      EXPECT_EQ((*report)["phase"], "idle");
      EXPECT_EQ((*report)["webview"], "main");
      EXPECT_EQ((*report)["version"], "0.2.6");
      EXPECT_EQ((*report)["main_visible"], shell_.is_visible("main"));
      EXPECT_TRUE((*report)["trial"].is_object());
      // Pins the number of fields in the report, as for the snapshot; a new field needs a change
      // here.
      EXPECT_EQ(report->size(), 15u);
    }
  }
}

// The checks are in place and would succeed, so the missing window is the only cause of the error.
// It has to be found before the file is written.
TEST_F(UiCommands, ReportUiReadyWithoutTheVoiceBarWritesNothing) {
  auto report_path = testing::fresh_test_dir() / "report.json";
  start({"kiv", "--smoke-test", report_path.string()}, false);
  links_->overlay_checks = [](App&) -> Result<json::Value> { return json::Value::object(); };
  auto answer = call("report_ui_ready");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Missing overlay");
  EXPECT_FALSE(std::filesystem::exists(report_path));
}

TEST_F(UiCommands, FitChecksTheHeightAndResizesOnTheMainThread) {
  start();
  ASSERT_TRUE(shell_.create_window(ports::WindowConfig{}));
  struct Case {
    double height;
    bool accepted;
  };
  // Both limits, 74 and 360, are accepted, and the nearest tenths outside them are not. NaN has a
  // row of its own because it compares false with everything: a test for "below 74 or above 360"
  // would let it pass.
  const Case cases[] = {{73.9, false},
                        {74, true},
                        {200.5, true},
                        {360, true},
                        {360.1, false},
                        {std::numeric_limits<double>::infinity(), false},
                        {std::numeric_limits<double>::quiet_NaN(), false}};
  for (const auto& c : cases) {
    std::vector<double> resized;
    // The resize is only queued: `resized` stays empty until the drain plays the main thread. A
    // refused height queues nothing, so the drain finds no resize to run.
    auto answer = fit_voicebar(shell_, c.height, [&](double h) { resized.push_back(h); });
    EXPECT_EQ(bool(answer), c.accepted) << c.height;
    if (!c.accepted) {
      EXPECT_EQ(answer.error(), "Invalid overlay height");
    }
    EXPECT_TRUE(resized.empty()) << "the answer comes before the resize";
    shell_.drain();
    EXPECT_EQ(resized.size(), c.accepted ? 1u : 0u) << c.height;
  }
  // 100 is a valid height, so the refusal can only come from the calling window.
  auto refused = call("fit_voicebar", {{"height", 100}}, "main");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Voice bar only");
}

// The drag runs on a worker and waits for each main-thread step; the test's
// own thread plays the main thread and scripts the pointer between reads.
class VoicebarDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    ports::WindowConfig bar;
    bar.label = "voicebar";
    ASSERT_TRUE(shell_.create_window(bar));
    ASSERT_TRUE(shell_.show_window("voicebar"));
    ASSERT_TRUE(shell_.place_window("voicebar", ports::WindowRect{100, 500, 380, 148}));
  }

  // Runs the drag with the pointer positions of `path` (one per read, the
  // last one repeated); `released` after that many reads.
  Result<json::Value> drag(std::vector<ports::PointerState> path, std::function<void()> each_step = {}) {
    // The hook runs before each pointer read and sets what that read will see. The index stops at
    // the last position, so a path that ends with the button down means a button held for good.
    std::size_t reads = 0;
    shell_.pointer = path.front();
    shell_.before_pointer_read = [&, path] {
      std::size_t i = std::min(reads++, path.size() - 1);
      shell_.pointer = path[i];
      if (each_step) each_step();
    };
    // The drag runs on a made-up clock that moves only when the drag waits, so a full minute of
    // dragging needs no real minute.
    DragTiming timing;
    timing.now = [this] { return now_; };
    timing.wait = [this](std::chrono::milliseconds ms) { now_ += ms; };
    std::optional<Result<json::Value>> answer;
    // The drag must not run on this thread: it waits for steps that only the drain below carries
    // out.
    std::thread worker([&] { answer = run_voicebar_drag(shell_, timing); });
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!answer && std::chrono::steady_clock::now() < deadline) {
      if (shell_.drain() == 0) std::this_thread::yield();
    }
    worker.join();
    return answer ? *answer : fail("no answer");
  }

  ports::WindowRect rect() { return *shell_.window_rect("voicebar"); }

  ports::FakeShell shell_;
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(VoicebarDrag, FollowsThePointerFromWhereItStarted) {
  struct Case {
    const char* name;
    std::vector<ports::PointerState> path;
    ports::WindowRect expected;
  };
  // The limit is checked per axis: (13, 7) is 3 px off on both and stays, though the straight
  // distance is about 4.2 px. Once moving, the full offset counts, so 4 px gives 100 + 4 = 104.
  // Offsets are taken from the start and not added up: in "path" the last position is (-50, -100)
  // from (10, 10), which gives (50, 400) whatever came between.
  const Case cases[] = {
      {"click", {{10, 10, true}, {10, 10, false}}, {100, 500, 380, 148}},
      {"3 px stays", {{10, 10, true}, {13, 7, true}, {13, 7, false}}, {100, 500, 380, 148}},
      {"4 px moves", {{10, 10, true}, {14, 10, true}, {14, 10, false}}, {104, 500, 380, 148}},
      {"path", {{10, 10, true}, {60, 20, true}, {-40, -90, true}, {-40, -90, false}}, {50, 400, 380, 148}},
  };
  for (const auto& c : cases) {
    // Each case begins from the same place, since the one before may have moved the bar.
    ASSERT_TRUE(shell_.place_window("voicebar", ports::WindowRect{100, 500, 380, 148}));
    auto answer = drag(c.path);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(rect(), c.expected) << c.name;
  }
  // A second drag after the first one starts from the new place.
  auto again = drag({{0, 0, true}, {10, 0, true}, {10, 0, false}});
  // The last case left the bar at x = 50, so 10 px more gives 60; counting from the first place
  // would give 110.
  ASSERT_TRUE(again);
  EXPECT_EQ(rect(), (ports::WindowRect{60, 400, 380, 148}));
}

TEST_F(VoicebarDrag, EndsWhenHiddenOnErrorsAndAfterSixtySeconds) {
  // Hidden during the drag: ends with null where it was.
  int steps = 0;
  // The second position moves the bar by 20 to x = 120. The third read hides it while the button
  // is still down, which must end the drag as a success, not an error.
  auto hidden = drag({{0, 0, true}, {20, 0, true}}, [&] {
    if (++steps == 3) (void)shell_.hide_window("voicebar");
  });
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(rect().x, 120);
  ASSERT_TRUE(shell_.show_window("voicebar"));

  // The button is never released: the time limit ends it.
  auto start = now_;
  // The last position repeats with the button down, so only the time limit can end this drag. The
  // clock runs on from the drag before, hence the difference to `start`, and the limit may be
  // overrun by less than a second.
  auto held = drag({{0, 0, true}, {5, 5, true}});
  ASSERT_TRUE(held);
  EXPECT_GE(now_ - start, 60s);
  EXPECT_LT(now_ - start, 61s);

  // A failing move is the answer.
  shell_.placement_faults = ports::FaultPlan::always();
  // 50 px is past the limit for moving, so the drag really tries to place the window and meets the
  // fault.
  auto refused = drag({{0, 0, true}, {50, 0, true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not move overlay");
  shell_.placement_faults = ports::FaultPlan::never();

  // No pointer at the start.
  shell_.before_pointer_read = nullptr;
  // With no pointer to read, the drag cannot fix its starting point and fails at once. The hook
  // had to go first: it would set a position again, and it refers to locals of a `drag()` call
  // that has ended.
  shell_.pointer.reset();
  DragTiming timing{[this] { return now_; }, [](std::chrono::milliseconds) {}};
  std::optional<Result<json::Value>> answer;
  std::thread worker([&] { answer = run_voicebar_drag(shell_, timing); });
  while (!answer) shell_.drain();
  worker.join();
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "Overlay position unavailable");
}

TEST_F(VoicebarDrag, ASecondDragWhileOneRunsAnswersAtOnce) {
  std::optional<Result<json::Value>> second;
  bool asked = false;
  // The step runs on the thread that plays the main thread. If the second drag queued a step and
  // waited, nobody would be left to drain it. `asked` limits the attempt to the first read, as the
  // hook runs before each one.
  auto first = drag({{0, 0, true}, {30, 0, true}, {30, 0, true}, {30, 0, false}}, [&] {
    if (asked) return;
    asked = true;
    DragTiming timing{[this] { return now_; }, [](std::chrono::milliseconds) {}};
    second = run_voicebar_drag(shell_, timing);  // runs inside a step: must not wait
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second && *second);
  // The second drag answers null, the same as a drag that ended normally, so its caller sees no
  // error. The first one goes on undisturbed to 100 + 30 = 130.
  EXPECT_TRUE((*second)->is_null());
  EXPECT_EQ(rect().x, 130);
}

}  // namespace
}  // namespace kiv
