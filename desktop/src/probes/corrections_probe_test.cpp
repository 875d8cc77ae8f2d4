/*
 * Runs the probe against a fake shell with a scripted voice bar page, but with the program's own
 * session state, database and review functions. run() puts the probe on a second thread while the
 * test's thread acts as the main one and drains the shell, so the probe's main-thread calls get
 * served. The page answers clicks by resolving or cancelling the pending review, and the probe's
 * waits only advance a fake clock. One test may build several applications in turn; stop() has to
 * end the previous one first.
 */
#include "probes/corrections_probe.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "context/app_state.hpp"
#include "context/blocking_pool.hpp"
#include "context/configuration.hpp"
#include "context/services.hpp"
#include "context/session_links.hpp"
#include "context/timer_thread.hpp"
#include "corrections/book_store.hpp"
#include "corrections/correction_review.hpp"
#include "corrections/result_corrections.hpp"
#include "ports/fake/fake_platform_adapter.hpp"
#include "ports/fake/fake_shell.hpp"
#include "session/dictation.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"
#include "views/setup.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;

// Compared as a list, so the order counts too: the rounds in the order replace, keep, cancel, and
// four checks within each.
const std::vector<std::string> kCheckNames = {
    "replace_native_nonactivating_panel", "replace_actual_database_result",  "replace_original_is_immutable",
    "replace_phase_and_prompt_cleared",   "keep_native_nonactivating_panel", "keep_actual_database_result",
    "keep_original_is_immutable",         "keep_phase_and_prompt_cleared",   "cancel_native_nonactivating_panel",
    "cancel_actual_database_result",      "cancel_original_is_immutable",    "cancel_phase_and_prompt_cleared"};

// Keeps the recorded clicks, waits and dead buttons across applications; a test that builds
// several clears the ones it looks at.
class CorrectionsProbeConcurrent : public ::testing::Test {
 protected:
  // Builds an application without its AppState, which setup_app adds in set_up_isolated. Leaving a
  // label out of `windows` is how a test gets a missing window.
  void make_app(ArgumentList args, std::set<std::string> windows = {"main", "voicebar"}) {
    // The old application must be gone before its shell and blocking pool are replaced below. On
    // the first call there is no shell yet and this does nothing.
    stop();
    shell_ = std::make_unique<ports::FakeShell>();
    blocking = std::make_unique<BlockingPool>();
    timers = std::make_unique<TimerThread>(clock);
    app = std::make_unique<App>(
        shell(), build_application_context(), std::move(args), [](std::function<void()>) {}, fakes.app_ports());
    for (const auto& w : app->context().windows) {
      if (windows.count(w.label)) {
        ASSERT_TRUE(shell().create_window(w));
      }
    }
    auto services = std::make_shared<Services>();
    // The services hold plain pointers to the clock, the pool and the timers, so those must
    // outlive the application.
    services->platform = platform;
    services->clock = &clock;
    services->blocking = blocking.get();
    services->timers = timers.get();
    app->manage(services);
    // The review's links as the program makes them; the finishing steps run
    // at once instead of on the blocking pool.
    auto links = std::make_shared<SessionLinks>();
    link_correction_review(*links);
    links->session_updated = [](App& a, bool shown) { emit_session_updated(a, shown); };
    links->finish_request = [](App& a, std::uint64_t id, const json::Value& target, const ResultRecord& result,
                               bool auto_input) { finish_selection_request(a, id, target, result, auto_input); };
    app->manage(links);
    play_the_bar_page();
  }

  // Each call gets a new folder, so the history starts empty and a case can count its own results.
  void set_up_isolated() {
    dir = testing::fresh_test_dir();
    make_app({"kiv", "--verify-ui", "--smoke-test", (dir / "out.json").string()});
    ASSERT_TRUE(setup_app(*app, ShortcutStarter()));
  }

  // The voice bar's page: a click on a review button runs the button's own
  // handler while a review is pending; a button in `dead_buttons` is never
  // rendered, so its click throws inside the page and nothing happens.
  void play_the_bar_page() {
    shell().on_script = [this](std::string_view label, const std::string& script) {
      if (label != "voicebar") return;
      // The prompt is copied and the lock released before anything is resolved or cancelled, since
      // those functions work on the same session state.
      std::optional<CorrectionPrompt> prompt;
      {
        auto s = app->state<AppState>().session.lock();
        if (s->session.phase == SessionPhase::awaiting_correction) prompt = s->correction_prompt;
      }
      for (const auto& dead : dead_buttons) {
        if (script.find(dead) != std::string::npos) return;
      }
      if (!prompt) return;
      // The probe's report script also names [data-correction-cancel]; without this test it would
      // be taken for a click on cancel before the real click arrives.
      if (script.find("click()") == std::string::npos) return;
      clicked.push_back(script);
      if (script.find("[data-correction-apply]") != std::string::npos) {
        // Mirrors a review with a single proposal ticked in advance: one item gives its id,
        // several give an empty choice. The sample has one wrong phrase, so apply sends one id,
        // whereas keep sends none.
        std::vector<std::uint64_t> preselected;
        if (prompt->items.size() == 1) preselected.push_back(prompt->items[0].id);
        (void)resolve_correction_prompt(*app, prompt->session_id, preselected);
      } else if (script.find("[data-correction-keep]") != std::string::npos) {
        (void)resolve_correction_prompt(*app, prompt->session_id, {});
      } else if (script.find("[data-correction-cancel]") != std::string::npos) {
        cancel_session(*app);
      }
    };
  }

  // Ends the running application's threads; the shell is kept until the
  // next application replaces it.
  void stop() {
    if (!shell_) return;
    // The order matters. The page is unhooked first so late scripts cannot reach an application
    // that is going away; then the timers and the pool end, so the drain handles what they still
    // posted; the application goes before the timers it points to.
    shell_->on_script = nullptr;
    if (timers) timers->stop();
    if (blocking) blocking->join();
    shell_->drain();
    app.reset();
    timers.reset();
  }
  void TearDown() override { stop(); }

  ports::FakeShell& shell() { return *shell_; }

  // Runs the probe off the main thread while the main thread serves.
  Result<json::Value> run() {
    // The probe needs a thread of its own because it waits for work done on the main thread, which
    // is this one.
    auto answer = std::async(std::launch::async, [this] {
      return run_corrections_probe(*app, [this](std::chrono::milliseconds ms) {
        waits.push_back(ms);
        // No real time passes: the wait is noted for the test and the fake clock jumps ahead by
        // it.
        clock.advance(ms);
      });
    });
    // Measured on the real clock, as the fake one moves only when the probe waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      shell().drain();
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no answer";
        break;
      }
    }
    return answer.get();
  }

  static std::vector<std::string> names(const json::Value& answer) {
    std::vector<std::string> out;
    for (const auto& c : answer["checks"]) out.push_back(c["name"].get<std::string>());
    return out;
  }
  // Whatever is not exactly true counts as failed. A set is enough here, since names() covers
  // order and duplicates.
  static std::set<std::string> failed(const json::Value& answer) {
    std::set<std::string> out;
    for (const auto& c : answer["checks"])
      if (c["passed"] != true) out.insert(c["name"].get<std::string>());
    return out;
  }

  std::vector<ResultRecord> history() {
    auto db = app->state<AppState>().database.lock();
    // A failed read is reported and then gives an empty list, so the caller's own expectations
    // still run.
    auto rows = list_recent_results(*db);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<ResultRecord>{};
  }

  std::unique_ptr<ports::FakeShell> shell_;
  testing::FakePorts fakes;
  std::shared_ptr<ports::FakePlatformAdapter> platform = std::make_shared<ports::FakePlatformAdapter>();
  // Declared before the timers and the application, so it is destroyed after them.
  FakeMonotonicClock clock;
  std::unique_ptr<BlockingPool> blocking;
  std::unique_ptr<TimerThread> timers;
  std::unique_ptr<App> app;
  std::filesystem::path dir;
  std::vector<std::string> dead_buttons;
  // Holds only click scripts that arrived while a review was pending and whose button was not
  // dead.
  std::vector<std::string> clicked;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(CorrectionsProbeConcurrent, ClicksEachButtonThroughThePageAndAllTwelveChecksPass) {
  set_up_isolated();
  // The probe raises the id before each round, so its first session is the current id plus one:
  // from 0 the rounds would use 1, 2 and 3.
  const std::uint64_t first_session = app->state<AppState>().session.lock()->session.id + 1;
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(names(*answer), kCheckNames);
  EXPECT_EQ(failed(*answer), std::set<std::string>{}) << answer->dump();
  EXPECT_EQ((*answer)["passed"], true);
  EXPECT_EQ((*answer)["physical_click"], false);
  EXPECT_EQ((*answer)["audio"], false);
  EXPECT_EQ((*answer)["external_insertion"], false);
  EXPECT_EQ(answer->size(), 5u);
  // One click per round, and each found its review waiting.
  EXPECT_EQ(clicked.size(), 3u);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1400ms, 1100ms, 1400ms, 1100ms, 1400ms, 1100ms}));

  // Three synthetic results; only the replaced one has a saved correction.
  auto rows = history();
  ASSERT_EQ(rows.size(), 3u);
  {
    auto db = app->state<AppState>().database.lock();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The list comes newest first. With three rows, i = 0 reads rows[2], the replace round, and
      // i = 2 reads rows[0], the cancel round.
      const auto& row = rows[rows.size() - 1 - i];  // oldest first: replace, keep, cancel
      EXPECT_EQ(row.text, kCorrectionSample);
      EXPECT_EQ(row.original, kCorrectionSample);
      EXPECT_EQ(row.app, "Synthetic correction check");
      EXPECT_EQ(row.delivery, "preview");
      auto edit = read_correction_edit(*db, row.id);
      ASSERT_TRUE(edit) << edit.error();
      // Keep and cancel must leave no edit at all, not an edit that repeats the sample.
      EXPECT_EQ(edit->has_value(), i == 0) << i;
      if (*edit) {
        EXPECT_EQ((**edit).text, kCorrectionFixed);
      }
    }
    // The stored book is not touched; the session's copy holds the pair.
    auto book = corrections::load_correction_book(db->handle());
    ASSERT_TRUE(book) << book.error();
    EXPECT_TRUE(book->groups.empty());
  }

  auto s = app->state<AppState>().session.lock();
  // Two further rounds after the first, and the session ends as the last of them, cancel, left it.
  EXPECT_EQ(s->session.id, first_session + 2);
  EXPECT_EQ(s->session.phase, SessionPhase::cancelled);
  EXPECT_FALSE(s->correction_prompt);
  ASSERT_EQ(s->book.groups.size(), 1u);
  EXPECT_EQ(s->book.groups[0].correct, "Kiv");
  EXPECT_FALSE(s->settings.auto_input);
  // Every round hides the main window, so this shows that the probe brought it back at the end.
  EXPECT_TRUE(shell().is_visible("main"));
  // Finishing the replace and keep rounds must not send text to another application.
  EXPECT_TRUE(platform->requests_of("deliver").empty());
}

TEST_F(CorrectionsProbeConcurrent, AFailedCheckIsRecordedAndTheRestGoOn) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::set<std::string> failing;
  };
  // Each fault is applied after the setup and before the run, because it changes the shell or the
  // page of the application just built.
  const std::vector<Case> cases = {
      {"the bar takes the input focus",
       [this] { shell().window("voicebar")->treatment.takes_input = true; },
       {"replace_native_nonactivating_panel", "keep_native_nonactivating_panel", "cancel_native_nonactivating_panel"}},
      {"the bar is the active window",
       [this] { shell().active = shell().native_handle("voicebar"); },
       {"replace_native_nonactivating_panel", "keep_native_nonactivating_panel", "cancel_native_nonactivating_panel"}},
      // The apply button never renders: that session stays waiting on its
      // review, and the next action starts by cancelling it.
      {"the review's apply button is missing",
       [this] { dead_buttons.push_back("[data-correction-apply]"); },
       {"replace_actual_database_result", "replace_phase_and_prompt_cleared"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These lists belong to the fixture and survive make_app; a dead button left from one case
    // would spoil the next.
    dead_buttons.clear();
    clicked.clear();
    set_up_isolated();
    c.fault();
    auto answer = run();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(names(*answer), kCheckNames);
    // With the apply button missing, the text still reads "Kvi" and the phase stays at the review,
    // so two checks fail. The panel and the original are unaffected, and keep and cancel pass
    // because the next round first cancels the leftover.
    EXPECT_EQ(failed(*answer), c.failing);
    EXPECT_EQ((*answer)["passed"], false);
    // A failed check does not stop the later rounds from storing their results.
    EXPECT_EQ(history().size(), 3u);
    EXPECT_TRUE(shell().is_visible("main"));
  }
}

// The two groups of refusals come in the probe's own order: first the command line, then the
// windows, the main one before the voice bar.
TEST_F(CorrectionsProbeConcurrent, RefusalsComeFirstAndChangeNothing) {
  struct Case {
    const char* name;
    ArgumentList args;
    std::set<std::string> windows;
    std::string error;
  };
  const auto out = (testing::fresh_test_dir() / "out.json").string();
  const std::vector<Case> cases = {
      {"no UI check mode", {"kiv", "--smoke-test", out}, {"main", "voicebar"}, "Diagnostic only"},
      {"no output path", {"kiv", "--verify-ui", "--smoke-test"}, {"main", "voicebar"}, "Missing diagnostic path"},
      {"a root as output", {"kiv", "--verify-ui", "--smoke-test", "/"}, {"main", "voicebar"}, "Invalid path"},
      {"no main window", {"kiv", "--verify-ui", "--smoke-test", out}, {"voicebar"}, "Missing main"},
      {"no voice bar", {"kiv", "--verify-ui", "--smoke-test", out}, {"main"}, "Missing overlay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.clear();
    make_app(c.args, c.windows);
    // Neither the gate nor the window lookup needs the state.
    EXPECT_EQ(run().error(), c.error);
    // No event means that no window was hidden, shown or sent a script before the refusal.
    EXPECT_TRUE(shell().events().empty());
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(CorrectionsProbeConcurrent, ABusyOrExhaustedSessionEndsTheProbe) {
  set_up_isolated();
  auto& state = app->state<AppState>();
  {
    auto s = state.session.lock();
    s->session.id = 4;
    // Delivering is busy but not among the phases the probe may cancel, so it is refused.
    s->session.phase = SessionPhase::delivering;
  }
  EXPECT_EQ(run().error(), "busy");
  {
    auto s = state.session.lock();
    // A phase that is not busy is needed to get past the busy check and reach the id limit.
    s->session.phase = SessionPhase::completed;
    s->session.id = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(run().error(), "session limit");
  // Both refusals come before the insert and before the first wait.
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(waits.empty());

  // A leftover dictation in any phase before delivering is cancelled, not
  // refused.
  {
    auto s = state.session.lock();
    // Lowered from the maximum, which would be refused again; the three rounds then use 5, 6 and
    // 7.
    s->session.id = 4;
    s->session.phase = SessionPhase::listening;
  }
  auto answer = run();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["passed"], true);
}

}  // namespace
}  // namespace kiv
