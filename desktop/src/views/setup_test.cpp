// Set-up, tray, window events, second launch, main-thread actions and the
// database schema, on the fake shell.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "context/app_state.hpp"
#include "context/events.hpp"
#include "ports/fake/fake_shell.hpp"
#include "store/settings.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"
#include "views/setup.hpp"
#include "views/voicebar.hpp"
#include "views/windows.hpp"

namespace kiv {
namespace {

// Members are destroyed in reverse order, so the app goes before the shell and the fake ports it
// works on. Each test gets a fresh folder.
struct AppFixture : ::testing::Test {
  ports::FakeShell shell;
  testing::FakePorts fakes;
  std::filesystem::path dir = testing::fresh_test_dir();
  std::unique_ptr<App> app;
  int cancels = 0;

  // The lambda runs each task it is handed inline, so such work is finished when the call returns.
  // The windows are created here because setup_app expects them to exist: it skips the title and
  // the overlay treatment for a window the shell does not have.
  void make_app(ArgumentList args) {
    app = std::make_unique<App>(
        shell, build_application_context(), std::move(args), [](std::function<void()> t) { t(); }, fakes.app_ports());
    app->set_cancel_session([this](App&) { ++cancels; });
    for (const auto& w : app->context().windows) ASSERT_TRUE(shell.create_window(w));
  }
  // A self-test start keeps its state beside the report in the test folder.
  void start() {
    // A test that needs other arguments calls make_app first, and start then keeps that app.
    if (!app) make_app({"kiv", "--windows-smoke", "--smoke-test", (dir / "report.json").string()});
    // The empty starter takes setup_app's branch for a missing shortcut service. That failure goes
    // into the session's error and is not returned, so the start still succeeds.
    auto s = setup_app(*app, ShortcutStarter());
    ASSERT_TRUE(s) << s.error();
  }
};

TEST(StateFolder, ChoosesTheIsolatedFolderInSelfTests) {
  struct Case {
    ArgumentList args;
    Result<std::filesystem::path> expected;
  };
  // The folder is the report's parent joined with a fixed name, so a bare "report.json", whose
  // parent is empty, gives a relative folder. "/" is its own parent and root, and "" is an empty
  // path; both are refused. A missing flag and a flag without a value give different errors.
  const Case cases[] = {
      {{"kiv", "--verify-ui", "--smoke-test", "/tmp/run/report.json"}, "/tmp/run/isolated-native-state"},
      {{"kiv", "--smoke-test", "out/r.json", "--windows-input-probe"}, "out/isolated-native-state"},
      {{"kiv", "--windows-smoke", "--smoke-test", "report.json"}, "isolated-native-state"},
      {{"kiv", "--windows-smoke"}, fail("--verify-ui requires --smoke-test output")},
      {{"kiv", "--verify-ui", "--smoke-test"}, fail("Missing smoke output path")},
      {{"kiv", "--verify-ui", "--smoke-test", "/"}, fail("Invalid smoke output path")},
      {{"kiv", "--verify-ui", "--smoke-test", ""}, fail("Invalid smoke output path")},
  };
  for (const auto& c : cases) {
    auto got = state_folder(c.args);
    // The two outcomes must agree before either side is read, because the value exists only on
    // success and the error only on failure.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.args.back();
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
  // --smoke-test alone does not select a self-test, so the report path is ignored. Only the last
  // component is compared, since the folder above it depends on the user running the test.
  auto normal = state_folder({"kiv", "--smoke-test", "/tmp/x.json"});
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->filename(), "app.zenmar.windows");
}

TEST_F(AppFixture, SetupPreparesWindowsStateTrayAndReportsInactiveShortcuts) {
  make_app({"kiv", "--windows-smoke", "--smoke-test", (dir / "report.json").string()});
  // The title is changed first, so the "Kiv" expected below must have been written by setup_app.
  shell.window("main")->title = "something else";
  start();
  EXPECT_EQ(shell.window("main")->title, "Kiv");
  EXPECT_TRUE(std::filesystem::exists(dir / "isolated-native-state" / "kiv.sqlite3"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "isolated-native-state").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one of those
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // created private
  EXPECT_TRUE(shell.window("voicebar")->protected_overlay);
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->id, "kiv-tray");
  EXPECT_EQ(shell.tray->tooltip, "Kiv");
  ASSERT_EQ(shell.tray->items.size(), 3u);
  EXPECT_EQ(shell.tray->items[0].id, "open");
  EXPECT_EQ(shell.tray->items[0].text, "打开 Kiv");
  EXPECT_EQ(shell.tray->items[1].id, "cancel");
  EXPECT_EQ(shell.tray->items[1].text, "取消录音");
  EXPECT_FALSE(shell.tray->items[1].enabled);  // nothing records
  EXPECT_EQ(shell.tray->items[2].id, "quit");
  EXPECT_EQ(shell.tray->items[2].text, "退出");

  auto* state = app->try_state<AppState>();
  ASSERT_NE(state, nullptr);
  // The lock is held to the end of the test, so all the checks below see one state of the session.
  auto session = state->session.lock();
  EXPECT_FALSE(session->shortcuts_ready);
  EXPECT_EQ(session->error, "快捷键尚未生效 / Shortcuts inactive: the shortcut service is not part of this build");
  EXPECT_TRUE(session->answer.empty());
  EXPECT_TRUE(session->notice_text.empty());
  EXPECT_EQ(session->session, SessionState{});
  EXPECT_EQ(session->session.phase, SessionPhase::idle);
  EXPECT_FALSE(session->notice.has_value());
  EXPECT_FALSE(session->result.has_value());
  EXPECT_EQ(session->settings, default_settings());
  EXPECT_EQ(session->profile, Profile{});
  EXPECT_EQ(session->book, corrections::Book{});
  EXPECT_EQ(session->target, json::Value::object());
}

TEST_F(AppFixture, VerifyUiStoresTheProbeShortcutsAndKeepsTheRest) {
  const auto report = (dir / "report.json").string();
  {
    // Set-up has not run yet, so the test makes the folder itself. The block closes this database
    // before the start opens the same file.
    std::filesystem::create_directories(dir / "isolated-native-state");
    auto db = open_app_database(dir / "isolated-native-state");
    ASSERT_TRUE(db) << db.error();
    Settings s = default_settings();
    // A value other than the default shows that set-up loads the stored settings and replaces just
    // the shortcuts, rather than writing a fresh set.
    s.theme = "dark";
    ASSERT_TRUE(store_settings(*db, s));
  }
  make_app({"kiv", "--verify-ui", "--smoke-test", report});
  start();
  auto& state = app->state<AppState>();
  auto db = state.database.lock();
  const Settings stored = load_settings(*db);
  EXPECT_EQ(stored.shortcuts, (Shortcuts{"Control+Alt+Shift+F19", "Control+Alt+Shift+F20", "Escape"}));
  EXPECT_EQ(stored.theme, "dark");
}

// A state folder an earlier start left open to others is made private, and
// so is its database.
TEST_F(AppFixture, AnExistingStateFolderIsMadePrivate) {
  const auto state = dir / "isolated-native-state";
  {
    std::filesystem::create_directories(state);
    auto db = open_app_database(state);
    ASSERT_TRUE(db) << db.error();
  }
  // Both modes are widened after the first open, so the 0700 and 0600 expected below can only come
  // from the start.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((state / "kiv.sqlite3").c_str(), 0644), 0);
  start();
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((state / "kiv.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Without a tray (no session bus, no tray host) the program starts all the
// same; the main window stays reachable by a second launch.
TEST_F(AppFixture, SetupCarriesOnWithoutATray) {
  // The fault has to be set before the start, because the tray is built inside setup_app. Its
  // error is printed and traced there, and the later steps still run, as the overlay check shows.
  shell.tray_faults = ports::FaultPlan::always();
  start();
  EXPECT_FALSE(shell.tray);
  EXPECT_TRUE(shell.window("voicebar")->protected_overlay);
  EXPECT_NE(app->try_state<AppState>(), nullptr);
}

TEST_F(AppFixture, ShortcutStarterDecidesTheReadyFlag) {
  make_app({"kiv", "--verify-ui", "--smoke-test", (dir / "r.json").string()});
  // setup_app is called directly because start passes an empty starter. Success here leaves the
  // session's error empty, even though these are self-test arguments.
  ASSERT_TRUE(setup_app(*app, [](App&) -> Status { return {}; }));
  auto session = app->state<AppState>().session.lock();
  EXPECT_TRUE(session->shortcuts_ready);
  EXPECT_TRUE(session->error.empty());
}

TEST_F(AppFixture, SetupFailsWithoutItsReportPath) {
  make_app({"kiv", "--verify-ui"});
  auto s = setup_app(*app, ShortcutStarter());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "--verify-ui requires --smoke-test output");
  // The folder is resolved before the database is opened and the state is managed, so a failure
  // there leaves the app without an AppState.
  EXPECT_EQ(app->try_state<AppState>(), nullptr);
}

TEST_F(AppFixture, InputProbeOpensTheFixturePageByItsWholeAddressAndFocusesIt) {
  make_app({"kiv", "--windows-input-probe", "--smoke-test", (dir / "r.json").string()});
  // Focus is cleared first, so that finding it set afterwards proves that set-up asked for it.
  shell.window("main")->focused = false;
  start();
  const auto& scripts = shell.window("main")->scripts;
  ASSERT_EQ(scripts.size(), 1u);
  // The main page's address has no query or fragment here, so nothing follows ".html". The quotes
  // come from writing the address as a JSON string, which also serves as a script literal.
  EXPECT_EQ(scripts[0], "location.replace(\"kiv://localhost/windows-input-fixture.html\");");
  EXPECT_TRUE(shell.window("main")->focused);
}

// A start reads the stored UI language; later the tray follows the
// language and the session's phase.
TEST_F(AppFixture, TrayFollowsTheUiLanguageAndTheDictation) {
  {
    std::filesystem::create_directories(dir / "isolated-native-state");
    auto db = open_app_database(dir / "isolated-native-state");
    ASSERT_TRUE(db) << db.error();
    Settings s = default_settings();
    s.ui_language = "en";
    ASSERT_TRUE(store_settings(*db, s));
  }
  start();
  ASSERT_TRUE(shell.tray);
  EXPECT_EQ(shell.tray->items[0].text, "Open");
  // The language decides the text and the phase decides whether cancelling is possible; the rows
  // vary both. Cancelling is enabled from preparing to awaiting_correction and disabled when idle,
  // ready or ended. A language other than "en", such as "fr", gets the Chinese text.
  const struct {
    const char* language;
    SessionPhase phase;
    const char* cancel;
    bool enabled;
  } cases[] = {
      {"en", SessionPhase::idle, "Cancel", false},
      {"en", SessionPhase::preparing, "Cancel", true},
      {"zh", SessionPhase::listening, "取消录音", true},
      {"zh", SessionPhase::processing, "取消录音", true},
      {"zh", SessionPhase::awaiting_correction, "取消录音", true},
      {"zh", SessionPhase::ready, "取消录音", false},
      {"en", SessionPhase::completed, "Cancel", false},
      {"en", SessionPhase::failed, "Cancel", false},
      {"fr", SessionPhase::cancelled, "取消录音", false},
  };
  auto& state = app->state<AppState>();
  for (const auto& c : cases) {
    {
      // The block ends the database lock before follow_tray runs, which must find the new language
      // in the store.
      auto db = state.database.lock();
      Settings s = load_settings(*db);
      s.ui_language = c.language;
      ASSERT_TRUE(store_settings(*db, s));
    }
    // The temporary lock lasts only for this statement, so the session is free again when
    // follow_tray runs.
    state.session.lock()->session.phase = c.phase;
    follow_tray(*app);
    ASSERT_EQ(shell.tray->items.size(), 3u);
    EXPECT_EQ(shell.tray->items[1].text, c.cancel) << c.language << " " << word(c.phase);
    EXPECT_EQ(shell.tray->items[1].enabled, c.enabled) << c.language << " " << word(c.phase);
    EXPECT_TRUE(shell.tray->items[0].enabled);
    EXPECT_TRUE(shell.tray->items[2].enabled);
  }
}

TEST_F(AppFixture, TrayItemsAct) {
  start();
  ASSERT_TRUE(shell.hide_window("main"));
  shell.choose_tray_item("open");
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
  shell.choose_tray_item("cancel");
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(shell.exit_code);
  // Item ids are matched by exact case, so "Quit" does nothing.
  shell.choose_tray_item("Quit");
  EXPECT_FALSE(shell.exit_code);
  shell.choose_tray_item("quit");
  // Quitting cancels the session as well, which takes the count from 1 to 2, and then the exit
  // code is 0.
  EXPECT_EQ(cancels, 2);
  EXPECT_EQ(shell.exit_code, 0);
}

TEST_F(AppFixture, ClosingTheMainWindowHidesIt) {
  start();
  int focus_lost = 0;
  app->set_main_focus_lost([&focus_lost](App&) { ++focus_lost; });
  // True means the close was handled by hiding the window. The voice bar's close request gets
  // false, so it is left to the default handling.
  EXPECT_TRUE(on_main_window_event(*app, "main", ports::WindowEvent::close_requested));
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_FALSE(on_main_window_event(*app, "voicebar", ports::WindowEvent::close_requested));
  on_main_window_event(*app, "voicebar", ports::WindowEvent::focus_lost);
  EXPECT_EQ(focus_lost, 0);
  // Gaining focus must not call the handler; the single call counted below comes from the main
  // window's loss. The voice bar's loss above was not counted either.
  on_main_window_event(*app, "main", ports::WindowEvent::focus_gained);
  on_main_window_event(*app, "main", ports::WindowEvent::focus_lost);
  EXPECT_EQ(focus_lost, 1);
}

TEST_F(AppFixture, SecondLaunchShowsTheMainWindowUnlessAutostart) {
  start();
  ASSERT_TRUE(shell.hide_window("main"));
  on_second_instance(*app, {"/usr/bin/kiv", "--autostart"}, "/home");
  EXPECT_FALSE(shell.window("main")->visible);
  // The argument is compared by exact case, so this spelling counts as an ordinary launch and
  // shows the window.
  on_second_instance(*app, {"/usr/bin/kiv", "--Autostart"}, "/home");
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
}

TEST_F(AppFixture, EventsReachEveryPageWithTheirPayloads) {
  start();
  ASSERT_TRUE(broadcast_session_updated(*app));
  ASSERT_TRUE(emit_result_ready(*app, 42));
  ASSERT_TRUE(emit_result_ready(*app, -7));
  auto events = shell.events();
  // Exactly three events also shows that the start itself sent none.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "session-updated");
  EXPECT_EQ(json::write(events[0].payload), "null");
  EXPECT_EQ(events[1].name, "result-ready");
  EXPECT_EQ(json::write(events[1].payload), "42");
  EXPECT_EQ(json::write(events[2].payload), "-7");
  auto cover = synthetic_window_title(input_cover_window_builder(*app, "windows-input-cover.html"));
  EXPECT_EQ(cover.label, "input-cover");
  EXPECT_EQ(cover.title, "Synthetic other window");
}

TEST_F(AppFixture, VoicebarPlacementFollowsPinnedDisplayAndHeight) {
  start();
  ASSERT_TRUE(place_overlay(*app));
  // The work area is 1920 wide and ends at 1040, with scale 1: x is (1920 - 380) / 2 = 770 and y
  // is 1040 - 28 - 74 = 938. The pinned display starts at 1920, hence 1920 + 770 = 2690 below.
  EXPECT_EQ(shell.window("voicebar")->rect, (ports::WindowRect{770, 938, 380, 74}));
  shell.pinned = true;
  show_voicebar_window(*app);
  EXPECT_EQ(shell.window("voicebar")->rect, (ports::WindowRect{2690, 938, 380, 74}));
  EXPECT_TRUE(shell.window("voicebar")->visible);
  EXPECT_FALSE(shell.window("voicebar")->focused);
  // Resizing keeps the left and bottom edges and stays on the bar's display.
  ASSERT_TRUE(resize_overlay(*app, 148));
  // Resizing asks for the display without the pin, whose right edge is 1920, so x is pulled from
  // 2690 to 1920 - 380 = 1540. The bottom edge stays at 938 + 74 = 1012, which gives y = 1012 -
  // 148 = 864.
  EXPECT_EQ(shell.window("voicebar")->rect, (ports::WindowRect{1540, 864, 380, 148}));
  EXPECT_EQ(overlay_height(), 148u);
  shell.placement_faults = ports::FaultPlan::always();
  // The height is already 148, so resize_overlay returns before it reaches the failing placement.
  auto same = resize_overlay(*app, 148);
  EXPECT_TRUE(same);  // nothing to move
  auto moved = resize_overlay(*app, 200);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Overlay sizing failed");
  EXPECT_EQ(place_overlay(*app).error(), "Overlay placement failed");
  ASSERT_TRUE(resize_overlay(*app, 74) || true);
  shell.placement_faults = ports::FaultPlan::never();
  // The remembered height is shared by the whole process, so it is put back to 74 for tests that
  // run later in it.
  ASSERT_TRUE(resize_overlay(*app, 74));
}

TEST(MainThreadActionsConcurrent, RunOnMainAnswersOrReportsAClosedLoop) {
  ports::FakeShell shell;
  // On the main thread the action runs at once.
  auto direct = ports::run_on_main(shell, [] { return Result<json::Value>(json::Value(1)); });
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, 1);

  std::atomic<bool> done{false};
  Result<json::Value> from_worker = fail("unset");
  // The worker blocks in run_on_main until this thread drains the queue, so the loop below must
  // keep draining until the flag is set. Joining comes before the result is read.
  std::thread worker([&] {
    from_worker = ports::run_on_main(shell, [] { return Result<json::Value>(json::Value("ran")); });
    done = true;
  });
  while (!done) shell.drain();
  worker.join();
  ASSERT_TRUE(from_worker);
  EXPECT_EQ(*from_worker, "ran");

  // An action still queued when the loop closes answers the closed text.
  Result<json::Value> dropped = json::Value();
  std::thread waiting([&] {
    dropped = ports::run_on_main(
        shell, [] { return Result<json::Value>(json::Value(2)); }, "Overlay drag interrupted");
  });
  // The action must be in the queue before the loop closes; otherwise this would test posting
  // after the close. The deadline bounds the wait if the action never arrives.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.pending() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(shell.pending(), 1u);
  shell.close_loop();
  waiting.join();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "Overlay drag interrupted");

  // Posting after the close fails at once.
  std::thread late([&] {
    // This has to run on another thread, because on the main thread the action would run at once
    // without being posted.
    auto r = ports::run_on_main(shell, [] { return Result<json::Value>(json::Value(3)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "event loop closed");
  });
  late.join();
}

// Gives the first column of the first row as an integer, so it reads single values as well as
// counts. It returns -1 when there is no row, which no count can equal.
int count_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  int n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  return n;
}

// The assertion returns only from this helper; the calling test goes on after a failure.
void exec(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

TEST(AppDatabase, CreatesTheSchemaAndAppliesRetentionAtOpen) {
  auto dir = testing::fresh_test_dir();
  {
    auto db = open_app_database(dir);
    ASSERT_TRUE(db) << db.error();
    // The limit is 604800 seconds, seven days. The first row is one second past it and goes at the
    // next open; the second has ten seconds left, enough for the reopen to happen in time.
    exec(db->handle(), "INSERT INTO results(created,data) VALUES (unixepoch()-604801,'{}'),(unixepoch()-604790,'{}')");
    // The first column is the result's id. Edit 1 belongs to the expired result and 99 to none, so
    // only the edit of result 2 may survive.
    exec(db->handle(), "INSERT INTO correction_edits VALUES (1,1,'old',0),(2,1,'kept',0),(99,1,'orphan',0)");
    EXPECT_EQ(count_rows(db->handle(), "SELECT count(*) FROM sqlite_master WHERE name='correction_history_cleanup'"),
              1);
  }
  // The block above closed the first connection, so the clean-up is seen through a second,
  // separate open.
  auto again = open_app_database(dir);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(count_rows(again->handle(), "SELECT count(*) FROM results"), 1);
  EXPECT_EQ(count_rows(again->handle(), "SELECT count(*) FROM correction_edits"), 1);
  EXPECT_EQ(count_rows(again->handle(), "SELECT result_id FROM correction_edits"), 2);
}

TEST(AppDatabase, AnEngineErrorIsAnswered) {
  auto dir = testing::fresh_test_dir();
  {
    sqlite3* raw = nullptr;
    // The file is prepared through a plain connection, so the conflicting view is there before
    // open_app_database sees the database.
    ASSERT_EQ(sqlite3_open((dir / "kiv.sqlite3").c_str(), &raw), SQLITE_OK);
    // A view named like the table the retention delete needs.
    exec(raw, "CREATE VIEW results AS SELECT 1 AS created");
    sqlite3_close(raw);
  }
  auto db = open_app_database(dir);
  ASSERT_FALSE(db);
  // Only the name is looked for, because the rest of the message is the engine's wording.
  EXPECT_NE(db.error().find("results"), std::string::npos) << db.error();
}

}  // namespace
}  // namespace kiv
