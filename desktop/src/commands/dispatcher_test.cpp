/*
 * Sends commands through the dispatcher on a fake shell and checks what comes back. A test
 * registers bodies, passes an invocation to call(), runs the queued background tasks by hand and
 * compares the recorded outcome. The task list takes the place of worker threads, so an
 * asynchronous command stays unanswered until run_tasks() is called. The page-load tests rebuild
 * the app with smoke-test arguments and read the trace file, and the last test adds a real
 * blocking pool.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "app/page_load.hpp"
#include "context/services.hpp"
#include "ports/fake/fake_shell.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

// An application on the fake shell whose background tasks wait in a list
// until the test runs them.
struct DispatchFixture : ::testing::Test {
  // The App keeps a reference to the shell, so the shell is declared before it. Members are
  // destroyed in reverse order, which ends the dispatcher first, then the app, then the shell.
  ports::FakeShell shell;
  testing::FakePorts fakes;
  std::vector<std::function<void()>> tasks;
  ArgumentList args{"kiv"};
  std::unique_ptr<App> app;
  std::unique_ptr<CommandDispatcher> dispatcher;

  void SetUp() override { make_app(args); }

  // A dispatcher is tied to the app it was built on, so both are replaced together. A test that
  // calls this again has to register its bodies on the new dispatcher.
  void make_app(ArgumentList a) {
    app = std::make_unique<App>(
        shell, build_application_context(), std::move(a),
        [this](std::function<void()> t) { tasks.push_back(std::move(t)); }, fakes.app_ports());
    dispatcher = std::make_unique<CommandDispatcher>(*app);
  }

  // What one call produced. The count is kept beside the answer so that a second answer would show
  // up, and `answers_at_return` tells an answer given inside dispatch() from one given later by a
  // task.
  struct Outcome {
    bool handled = false;
    int answers = 0;
    int answers_at_return = 0;
    std::optional<Result<json::Value>> answer;
  };

  std::shared_ptr<Outcome> call(std::string name, json::Value arguments, std::string window = "main") {
    // Shared with the reply's callback, because a queued task may answer after call() has
    // returned.
    auto out = std::make_shared<Outcome>();
    ports::Invocation inv{name, std::move(arguments), std::move(window),
                          ports::Reply(name, [out](Result<json::Value> r) {
                            ++out->answers;
                            out->answer = std::move(r);
                          })};
    // The reply must still be in `inv` when dispatch() declines a name, since the not-found answer
    // below goes through it.
    out->handled = dispatcher->dispatch(std::move(inv));
    // Taken before the not-found answer; afterwards an unknown name would count 1 here instead of
    // 0.
    out->answers_at_return = out->answers;
    if (!out->handled) inv.reply.answer(fail("Command " + name + " not found"));
    return out;
  }

  void run_tasks() {
    // The list is emptied before anything runs, so a task that spawns another appends to a fresh
    // list and does not disturb the loop. Such a new task waits for the next run_tasks().
    auto batch = std::move(tasks);
    tasks.clear();
    for (auto& t : batch) t();
  }
};

TEST(CommandTable, HoldsEachNameOnceWithItsMode) {
  auto table = command_table();
  // A new command changes this total, and a synchronous one also changes the count of 27 at the
  // end.
  ASSERT_EQ(table.size(), 59u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : table) {
    // insert() reports false in `second` for a name that is already in the set, which catches
    // duplicates.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 6u);
    // The upper bound is reached by resolve_correction_prompt: 7 + 1 + 10 + 1 + 6 = 25 characters.
    EXPECT_LE(c.name.size(), 25u);
    if (c.mode == CommandMode::sync) ++sync;
  }
  EXPECT_EQ(sync, 27);
}

TEST_F(DispatchFixture, OnlyExactNamesAreHandled) {
  // Variants of "snapshot" by case, a trailing space, one letter more and one letter less, plus an
  // empty name and a plugin call. A prefix match or a case-insensitive match would fail here.
  for (const char* name : {"Snapshot", "snapshot ", "snapshots", "snapsho", "", "SNAPSHOT", "plugin:event|listen"}) {
    auto out = call(name, json::Value::object());
    EXPECT_FALSE(out->handled) << name;
    // The call comes back unanswered for the shell's not-found answer.
    EXPECT_EQ(out->answers_at_return, 0) << name;
    EXPECT_EQ(out->answer->error(), "Command " + std::string(name) + " not found");
  }
  // Handled means only that the name is known. No body is registered and the arguments are empty,
  // yet each table entry must be accepted rather than left to the not-found answer.
  for (const auto& c : command_table()) {
    auto out = call(std::string(c.name), json::Value::object());
    EXPECT_TRUE(out->handled) << c.name;
  }
}

TEST_F(DispatchFixture, ArgumentErrorsNameTheKeyAndCommand) {
  struct Case {
    const char* command;
    const char* args;
    const char* window;
    const char* expected;
  };
  // Whole messages are compared. 9223372036854775808 is 2^63, one above the largest i64, so it is
  // an invalid value and not a wrong type, while 2.0 is refused as a float although it is whole.
  // An array in place of the argument object reads as a missing key. A bad element is reported
  // under its outer key, as `selected` is for the -2 in [1,-2].
  const Case cases[] = {
      {"copy_result", R"({"id":1.5})", "main",
       "invalid args `id` for command `copy_result`: invalid type: a float, expected i64"},
      {"copy_result", R"({"id":"1"})", "main",
       "invalid args `id` for command `copy_result`: invalid type: a string, expected i64"},
      {"copy_result", R"({})", "main",
       "invalid args `id` for command `copy_result`: command copy_result missing required key id"},
      {"copy_result", R"([1])", "main",
       "invalid args `id` for command `copy_result`: command copy_result missing required key id"},
      {"copy_result", R"({"id":9223372036854775808})", "main",
       "invalid args `id` for command `copy_result`: invalid value: integer `9223372036854775808`, expected i64"},
      {"undo_correction_book", R"({"revision":-1})", "main",
       "invalid args `revision` for command `undo_correction_book`: invalid value: integer `-1`, expected u64"},
      {"undo_correction_book", R"({"revision":2.0})", "main",
       "invalid args `revision` for command `undo_correction_book`: invalid type: a float, expected u64"},
      {"save_key", R"({"base":"x"})", "main",
       "invalid args `slot` for command `save_key`: command save_key missing required key slot"},
      {"feedback", R"({"id":1,"layout":"bullets","remember":true})", "main",
       "invalid args `layout` for command `feedback`: unknown variant `bullets`, expected `paragraph` or "
       "`numbered`"},
      {"feedback", R"({"id":1,"layout":"numbered","remember":null})", "main",
       "invalid args `remember` for command `feedback`: invalid type: null, expected a boolean"},
      {"test_llm", R"({"slot":"llm","config":{},"key":5})", "main",
       "invalid args `key` for command `test_llm`: invalid type: an integer, expected a string or null"},
      {"test_llm", R"({"slot":"llm","config":"x"})", "main",
       "invalid args `config` for command `test_llm`: invalid type: a string, expected an object"},
      {"export_corrections", R"({"selected":[1]})", "main",
       "invalid args `selected` for command `export_corrections`: invalid type: an integer, expected a string"},
      {"commit_correction_import", R"({"token":1,"choices":{"a":1}})", "main",
       "invalid args `choices` for command `commit_correction_import`: invalid type: an integer, expected a "
       "string"},
      {"resolve_correction_prompt", R"({"sessionId":1,"selected":[1,-2]})", "main",
       "invalid args `selected` for command `resolve_correction_prompt`: invalid value: integer `-2`, expected "
       "u64"},
      {"save_result_correction", R"({"id":1,"sessionId":1,"revision":1,"expectedText":"a","text":"b","pairs":[1]})",
       "main", "invalid args `pairs` for command `save_result_correction`: invalid type: an integer, expected a pair"},
      {"fit_voicebar", R"({"height":"74"})", "voicebar",
       "invalid args `height` for command `fit_voicebar`: invalid type: a string, expected f64"},
      {"report_frontend_state", R"({"stage":null})", "main",
       "invalid args `stage` for command `report_frontend_state`: invalid type: null, expected a string"},
      // Arguments are read before the window is checked.
      {"set_login_startup", R"({})", "voicebar",
       "invalid args `enabled` for command `set_login_startup`: command set_login_startup missing required key "
       "enabled"},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.args);
    // The text has to be valid JSON, the 2^63 case included, so that the refusal comes from
    // reading the arguments and not from parsing.
    ASSERT_TRUE(parsed) << c.args;
    auto out = call(c.command, *parsed, c.window);
    // Lets a queued command answer too, so the check for one answer holds in either mode. No body
    // is registered in this test, so the argument error must also come before the answer for a
    // missing body.
    run_tasks();
    ASSERT_TRUE(out->handled) << c.command;
    ASSERT_EQ(out->answers, 1) << c.command;
    ASSERT_FALSE(*out->answer) << c.command << " " << c.args;
    EXPECT_EQ(out->answer->error(), c.expected) << c.command << " " << c.args;
  }
}

TEST_F(DispatchFixture, OptionalArgumentsMayBeAbsentOrNull) {
  std::vector<std::string> seen;
  // One body serves both commands and tells them apart by the name in the spec. An absent key and
  // a null must both give an empty optional: {"key":null} records "no key" just as {} does, and
  // {"selected":["a"]} records "some".
  auto record = [&seen](CommandCall& c) -> Result<json::Value> {
    seen.push_back(c.spec.name == "test_llm" ? (c.opt_text("key") ? "key" : "no key")
                                             : (c.opt_text_list("selected") ? "some" : "all"));
    return json::Value();
  };
  ASSERT_TRUE(dispatcher->register_body("test_llm", record));
  ASSERT_TRUE(dispatcher->register_body("export_corrections", record));
  call("test_llm", *json::parse(R"({"slot":"llm","config":{}})"));
  call("test_llm", *json::parse(R"({"slot":"llm","config":{},"key":null})"));
  call("test_llm", *json::parse(R"({"slot":"llm","config":{},"key":"k"})"));
  call("export_corrections", *json::parse(R"({"selected":null})"));
  call("export_corrections", *json::parse(R"({})"));
  call("export_corrections", *json::parse(R"({"selected":["a"]})"));
  run_tasks();
  // Queued bodies run in the order of the calls, so the list can be compared position by position.
  EXPECT_EQ(seen, (std::vector<std::string>{"no key", "no key", "key", "all", "all", "some"}));
}

TEST_F(DispatchFixture, WindowRestrictionsAnswerTheirRefusal) {
  struct Case {
    const char* command;
    const char* args;
    const char* window;
    std::optional<const char*> error;  // none: the body ran
  };
  const Case cases[] = {
      {"set_login_startup", R"({"enabled":true})", "voicebar", "Main window only"},
      {"set_login_startup", R"({"enabled":true})", "main", std::nullopt},
      {"login_startup_status", R"({})", "voicebar", "Main window only"},
      {"open_startup_settings", R"({})", "voicebar", "Main window only"},
      {"dismiss_answer", R"({})", "main", "Voice bar only"},
      {"dismiss_answer", R"({})", "voicebar", std::nullopt},
      {"fit_voicebar", R"({"height":90})", "main", "Voice bar only"},
      {"drag_voicebar", R"({})", "main", "Voice bar only"},
      {"probe_windows_input", R"({"action":"x"})", "voicebar", "Input fixture mode is not enabled"},
      {"probe_overlay_event", R"({"x":1,"y":2,"kind":"down"})", "main", "Isolated voice overlay only"},
      {"probe_overlay_event", R"({"x":1,"y":2,"kind":"down"})", "voicebar", std::nullopt},
      {"snapshot", R"({})", "voicebar", std::nullopt},
  };
  // Counts the bodies that really ran, so a refusal that still executed its command would be
  // noticed.
  int ran = 0;
  for (const auto& c : cases) {
    // Commands listed for two windows are registered twice here, so register_body() has to accept
    // a second body for the same name.
    ASSERT_TRUE(dispatcher->register_body(c.command, [&ran](CommandCall&) -> Result<json::Value> {
      ++ran;
      return json::Value("ran");
    }));
  }
  int expected_runs = 0;
  for (const auto& c : cases) {
    auto out = call(c.command, *json::parse(c.args), c.window);
    // Needed before the count check, because an asynchronous command answers only from its task.
    run_tasks();
    ASSERT_EQ(out->answers, 1) << c.command;
    if (c.error) {
      ASSERT_FALSE(*out->answer) << c.command << " from " << c.window;
      EXPECT_EQ(out->answer->error(), *c.error);
    } else {
      ++expected_runs;
      ASSERT_TRUE(*out->answer) << c.command << " from " << c.window;
      EXPECT_EQ(**out->answer, "ran");
    }
  }
  // Four of the twelve cases expect no error, so the bodies must have run exactly four times.
  EXPECT_EQ(ran, expected_runs);

  // report_ui_ready answers false to any other window, without running.
  ASSERT_TRUE(dispatcher->register_body("report_ui_ready",
                                        [](CommandCall&) -> Result<json::Value> { return json::Value(true); }));
  // The body returns true, so a false answer can only come from the window check. It is a
  // successful answer and not an error, unlike the refusals above.
  auto bar = call("report_ui_ready", json::Value::object(), "voicebar");
  run_tasks();
  ASSERT_TRUE(*bar->answer);
  EXPECT_EQ(**bar->answer, false);
}

TEST_F(DispatchFixture, CommandWithoutBodyAnswersAClearError) {
  // No run_tasks() follows: the missing body is reported before dispatch() returns.
  auto out = call("snapshot", json::Value::object());
  ASSERT_EQ(out->answers, 1);
  ASSERT_FALSE(*out->answer);
  EXPECT_EQ(out->answer->error(), "Command snapshot is not available in this build");
  // A name outside the command table cannot be given a body.
  EXPECT_FALSE(dispatcher->register_body("snapshots", [](CommandCall&) -> Result<json::Value> { return {}; }));
}

TEST_F(DispatchFixture, SyncAnswersBeforeReturningAsyncAnswersFromItsTask) {
  ASSERT_TRUE(
      dispatcher->register_body("snapshot", [](CommandCall&) -> Result<json::Value> { return json::Value::object(); }));
  ASSERT_TRUE(
      dispatcher->register_body("trial_status", [](CommandCall&) -> Result<json::Value> { return fail("offline"); }));
  // The answer is expected without running any task, and the single entry in `tasks` further down
  // shows that this call queued none.
  auto sync = call("snapshot", json::Value::object());
  EXPECT_EQ(sync->answers, 1);
  auto async = call("trial_status", json::Value::object());
  EXPECT_TRUE(async->handled);
  EXPECT_EQ(async->answers, 0);
  ASSERT_EQ(tasks.size(), 1u);
  run_tasks();
  ASSERT_EQ(async->answers, 1);
  // The error text of a failing body reaches the caller unchanged.
  EXPECT_EQ(async->answer->error(), "offline");
}

// The inner blocks matter: a reply reports a dropped call when it is destroyed, so both have to
// end before `got` is compared.
TEST(Reply, AnswersOnceAndReportsADroppedCall) {
  std::vector<std::string> got;
  {
    ports::Reply r("snapshot",
                   [&got](Result<json::Value> v) { got.push_back(v ? json::write(*v) : "error: " + v.error()); });
    r.answer(json::Value(1));
    // Ignored, as the reply has been used; its destruction at the end of the block adds nothing
    // either.
    r.answer(json::Value(2));
  }
  {
    ports::Reply dropped("cancel",
                         [&got](Result<json::Value> v) { got.push_back(v ? "value" : "error: " + v.error()); });
    // Both objects are destroyed unanswered, yet one error is expected: the moved-from reply stays
    // silent and the new owner reports the drop.
    ports::Reply moved = std::move(dropped);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "error: Command cancel was not answered"}));
}

// Starts the app in smoke-test mode, writing to a fresh folder. SetUp() replaces the base version
// and builds the app itself, so the plain argument list is not used.
struct PageLoadFixture : DispatchFixture {
  std::filesystem::path dir;
  void SetUp() override {
    dir = testing::fresh_test_dir();
    make_app({"kiv", "--smoke-test", (dir / "report.json").string()});
    register_shell_commands(*dispatcher);
    // The tests look up windows by label and read their scripts, so the windows must exist first.
    for (const auto& w : build_application_context().windows) ASSERT_TRUE(shell.create_window(w));
  }
  // Reads the trace, one JSON record per line, from the report path with ".trace" appended. A
  // missing file gives an empty list.
  std::vector<std::string> trace() {
    std::ifstream in(dir / "report.json.trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(PageLoadFixture, LoadEventsAndReportedStagesReachTheTrace) {
  on_page_load(*app, "main", ports::PageLoadEvent::started);
  // The script is run only once the page has finished loading, so the started event leaves the
  // list empty.
  EXPECT_TRUE(shell.window("main")->scripts.empty());
  on_page_load(*app, "main", ports::PageLoadEvent::finished);
  ASSERT_EQ(shell.window("main")->scripts.size(), 1u);
  EXPECT_EQ(shell.window("main")->scripts[0], page_report_script());
  on_page_load(*app, "voicebar", ports::PageLoadEvent::finished);
  // The stage holds quotes and a line break. They must be escaped again on writing, otherwise the
  // record would spread over two lines of the trace.
  auto out = call("report_frontend_state", *json::parse(R"({"stage":"say \"hi\"\nnext"})"), "voicebar");
  ASSERT_TRUE(*out->answer);
  EXPECT_TRUE(out->answer->value().is_null());
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         R"({"stage":"page:main:Started"})",
                         R"({"stage":"page:main:Finished"})",
                         R"({"stage":"page:voicebar:Finished"})",
                         R"({"stage":"say \"hi\"\nnext"})",
                     }));
}

TEST_F(PageLoadFixture, WithoutSmokeTestNothingIsWritten) {
  // One letter too many: the option has to match as a whole argument, so this run is not a smoke
  // test.
  make_app({"kiv", "--smoke-testx", (dir / "report.json").string()});
  register_shell_commands(*dispatcher);
  on_page_load(*app, "main", ports::PageLoadEvent::finished);
  auto out = call("report_frontend_state", *json::parse(R"({"stage":"x"})"));
  // The command still succeeds without a trace, so the page need not know whether a smoke test is
  // running.
  ASSERT_TRUE(*out->answer);
  EXPECT_FALSE(std::filesystem::exists(dir / "report.json.trace"));
}

// A body that waits on an outside service runs on the blocking pool, so the
// command workers stay free; without the pool it takes a worker like any
// other.
class DispatchConcurrent : public DispatchFixture {};

TEST_F(DispatchConcurrent, LongWaitingBodiesRunBesideTheWorkers) {
  std::promise<void> release;
  // Shared, because the body runs twice and both runs wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(dispatcher->register_body(
      "trial_status",
      [released](CommandCall&) -> Result<json::Value> {
        released.wait();
        return json::Value("status");
      },
      BodyRuns::beside_workers));
  // No Services are registered yet, so the body is queued like any other. It must not be run
  // before the release, as it would block the test's own thread for good.
  auto without_pool = call("trial_status", json::Value::object());
  EXPECT_EQ(tasks.size(), 1u);

  BlockingPool pool;
  auto services = std::make_shared<Services>();
  // A plain pointer to a local pool: the app outlives it, so no command may be dispatched after
  // this test body ends.
  services->blocking = &pool;
  app->manage(services);
  auto beside = call("trial_status", json::Value::object());
  EXPECT_EQ(tasks.size(), 1u);  // no worker taken
  // The release has to come before join(), which waits for the body. After join() the outcome can
  // be read without a lock, since the pool's thread has finished.
  release.set_value();
  pool.join();
  ASSERT_TRUE(beside->answer);
  EXPECT_EQ(**beside->answer, "status");
  EXPECT_EQ(beside->answers, 1);
  run_tasks();
  EXPECT_EQ(without_pool->answers, 1);
}

}  // namespace
}  // namespace kiv
