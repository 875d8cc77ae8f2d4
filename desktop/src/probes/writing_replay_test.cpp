/*
 * Tests the replay from its pure parts up to the whole process mode. Argument, status and fixture
 * checks run as tables of inputs with the expected value or message. The later tests share a
 * fixture class that stores real settings in a fresh folder, while a scripted model service takes
 * the place of the network and records what it was asked. A test shapes `options` and
 * `models.script`, calls run(), then compares the report with the recorded calls.
 */
#include "probes/writing_replay.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "models/routes.hpp"
#include "ports/fake/fake_credential_store.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

// Answers refinements from a script, one entry per call, and records them.
class ScriptedModels final : public ModelService {
 public:
  // The replay sends text only, so this is here just to complete the interface.
  ServiceAnswer<std::string> transcribe_audio(std::stop_token, std::vector<std::uint8_t>, ConnectionConfig, std::string,
                                              std::string, std::vector<std::string>) override {
    return plain_service_error("unused");
  }
  ServiceAnswer<RefinementOutcome> refine_with_review(std::stop_token, ConnectionConfig connection, std::string key,
                                                      RefinementRequest request, std::uint32_t budget) override {
    // Recorded before the script is looked at, so a call beyond the script's end is counted too.
    calls.push_back({connection, key, request.transcript, budget, request.completion_requested});
    // Taking the front of an empty deque would be undefined; an unscripted call becomes an
    // ordinary failure instead.
    if (script.empty()) return plain_service_error("no answer scripted");
    auto next = script.front();
    script.pop_front();
    return next;
  }
  struct Call {
    ConnectionConfig connection;
    std::string key;
    std::string transcript;
    std::uint32_t budget;
    bool completion;
  };
  std::deque<ServiceAnswer<RefinementOutcome>> script;
  std::vector<Call> calls;
};

// `attempts` is the number the replay adds to its counters, so it steers the budget in the tests
// below. `first_output` is copied from `o.text`, since `text` has been moved from by then.
RefinementOutcome outcome(std::string text, std::uint64_t attempts) {
  RefinementOutcome o;
  o.text = std::move(text);
  o.diagnostic.generation_attempts = attempts;
  o.diagnostic.route = "custom_chat";
  o.diagnostic.completion_review = "not_needed";
  o.first_output = o.text;
  return o;
}

ServiceAnswer<RefinementOutcome> failure(std::string message, bool retryable = true) {
  return ServiceError{std::move(message), retryable, false, {}};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The ids f0, f1 and so on differ, as the loader demands. The nested "expect" shows that a key
// which is allowed but not read may hold any shape.
std::string fixtures_json(int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ",";
    s += R"({"id":"f)" + std::to_string(i) + R"(","text":"hello there number )" + std::to_string(i) +
         R"(","app":"Notes","expect":{"any":[1,2]}})";
  }
  return s + "]";
}

// Puts a program path at index 0, because the parser starts at index 1. Positions in the result
// are therefore one higher than in the list given.
ArgumentList argv(std::initializer_list<std::string> rest) {
  ArgumentList args{"/usr/bin/kiv"};
  args.insert(args.end(), rest);
  return args;
}

// Several cases are wrong in more than one way, to pin which message comes first: the one with
// both completion options also lacks a database and a route. The accepted case shows that "-" is a
// value and that the route's word is not checked at this stage.
TEST(WritingReplayArguments, UsageChecksInOrder) {
  struct Case {
    ArgumentList args;
    std::string error;  // empty: accepted
  };
  const std::string pairs = "Unknown, duplicate or missing writing replay argument";
  const std::vector<Case> cases = {
      {argv({"--verify-writing-fixtures"}), pairs},
      {argv({"--verify-writing-fixtures", "f.json", "--writing-database"}), pairs},
      {argv({"--verify-writing-fixtures", "--f.json", "--writing-database", "d", "--writing-route", "custom"}), pairs},
      {argv({"--verify-writing-fixtures", "f", "--writing-nonsense", "x"}), pairs},
      {argv({"--verify-writing-fixtures", "f", "--verify-writing-fixtures", "g"}), pairs},
      {argv({"--verify-writing-fixtures", "-", "--writing-database", "-", "--writing-route", "x"}), ""},
      {argv({"--verify-writing-fixtures", "f", "--writing-books", "on", "--writing-completion", "off"}),
       "Use one completion option"},
      {argv({"--verify-writing-fixtures", "f", "--writing-route", "custom"}),
       "Expected --writing-database path (opened read-only)"},
      {argv({"--verify-writing-fixtures", "f", "--writing-database", "d"}),
       "Expected --writing-route custom/trial; this sends fixture text to that model"},
      {argv({"--verify-writing-fixtures", "f", "--writing-database", "d", "--writing-route", "custom",
             "--writing-books", "yes"}),
       "Expected --writing-completion on/off"},
  };
  for (const auto& c : cases) {
    auto r = parse_writing_replay_arguments(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    } else {
      // Has to leave the test here: asking an accepted result for its error would be undefined.
      ASSERT_FALSE(r.has_value()) << c.args.size();
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The numbers sit on both sides of the range, 0 and 1, 80 and 81, and are repeated with leading
// zeros, because zeros must not change the value. The run of twenty nines would overflow 32 bits
// if every digit were added.
TEST(WritingReplayArguments, BudgetAndCompletionValues) {
  struct Case {
    std::string budget;
    std::optional<std::uint32_t> value;
  };
  for (const auto& c : std::vector<Case>{{"+5", 5},
                                         {"1", 1},
                                         {"80", 80},
                                         {"0", {}},
                                         {"81", {}},
                                         {"+", {}},
                                         {"5a", {}},
                                         {"-1", {}},
                                         {"", {}},
                                         {"0005", 5},
                                         {"0080", 80},
                                         {"+0080", 80},
                                         {"000000000000000000001", 1},
                                         {"000", {}},
                                         {"0081", {}},
                                         {"99999999999999999999", {}},
                                         {"++5", {}},
                                         {" 5", {}}}) {
    auto r = parse_writing_replay_arguments(argv({"--verify-writing-fixtures", "f", "--writing-database", "d",
                                                  "--writing-route", "custom", "--writing-budget", c.budget}));
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.budget;
      EXPECT_EQ(r->budget, c.value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.budget;
      EXPECT_EQ(r.error(), "Expected --writing-budget 1-80");
    }
  }
  // The other spelling of the completion switch fills the same field, and the profile left out
  // falls back to its default.
  auto books = parse_writing_replay_arguments(argv({"--verify-writing-fixtures", "f", "--writing-database", "d",
                                                    "--writing-route", "trial", "--writing-books", "off"}));
  ASSERT_TRUE(books.has_value());
  EXPECT_EQ(books->completion, false);
  EXPECT_EQ(books->profile, "fresh");
}

// 99 and 600 lie just outside the range. "HTTP 5030" must not be cut to 503, and a later valid
// "HTTP 404" must not make up for a first one without a number.
TEST(WritingReplay, HttpStatusIsReadAfterTheFirstHttpWord) {
  struct Case {
    std::string message;
    std::optional<std::uint32_t> status;
  };
  for (const auto& c : std::vector<Case>{{"服务暂时不可用（HTTP 503）", 503},
                                         {"HTTP 503 Service Unavailable", 503},
                                         {"HTTP 99", {}},
                                         {"HTTP abc", {}},
                                         {"HTTP 600", {}},
                                         {"HTTP 5030", {}},
                                         {"HTTP 99999999999999999999", {}},
                                         {"no status", {}},
                                         {"HTTP x then HTTP 404", {}}}) {
    EXPECT_EQ(replay_http_status(c.message), c.status) << c.message;
  }
}

// The two messages separate a file of the wrong form from a well-formed one outside the bounds,
// and each bad case breaks one rule. The form rules include a key given twice, a missing "app" and
// text behind the closing bracket.
TEST(WritingReplayFixtures, FileFormsAndBounds) {
  auto dir = testing::fresh_test_dir();
  const std::string bad_set = "Expected 1-40 unique bounded text fixtures";
  const std::string bad_json = "Invalid fixtures JSON or unknown fixture field";
  struct Case {
    std::string text;
    std::string error;
  };
  // One letter over the limit of 128.
  std::string long_id(129, 'a');
  const std::vector<Case> cases = {
      {fixtures_json(1), ""},
      {"  " + fixtures_json(40) + "\n", ""},
      {R"([{"id":"a","text":"x","app":"","selection":null,"translation":"English","scene":null}])", ""},
      {"[]", bad_set},
      {fixtures_json(41), bad_set},
      {R"([{"id":"a","text":"   ","app":""}])", bad_set},
      {R"([{"id":")" + long_id + R"(","text":"x","app":""}])", bad_set},
      {R"([{"id":"a","text":"x","app":""},{"id":"a","text":"y","app":""}])", bad_set},
      {R"([{"id":"a","text":"x","app":"","translation":""}])", bad_set},
      {R"([{"id":"a","text":"x","app":"","note":"n"}])", bad_json},
      {R"([{"id":"a","text":"x","app":"","id":"b"}])", bad_json},
      {R"([{"id":"a","text":"x"}])", bad_json},
      {R"([{"id":1,"text":"x","app":""}])", bad_json},
      {R"({"id":"a"})", bad_json},
      {fixtures_json(1) + "x", bad_json},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a file of its own, so none reads what another left behind.
    auto path = dir / ("f" + std::to_string(i++) + ".json");
    write_file(path, c.text);
    auto r = load_writing_fixtures(path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  EXPECT_EQ(load_writing_fixtures(dir / "missing.json").error(), "Fixture not found");
  // Only blanks, one byte over the limit: the size must refuse it before the JSON check can.
  write_file(dir / "big.json", std::string(kMaxFixtureFileBytes + 1, ' '));
  EXPECT_EQ(load_writing_fixtures(dir / "big.json").error(), "Fixture file too large");
  // A folder opens for reading but is no regular file, so it counts as unreadable and not as
  // missing.
  EXPECT_EQ(load_writing_fixtures(dir).error(), "Could not read fixtures");
}

// Gives each test a folder, a store with a custom connection and a key for it. Without further
// changes the options lack only the fixture file, so fixtures() has to be called before run().
class WritingReplayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing::fresh_test_dir();
    // The handle is local to this function and gone before run() opens the same file read-only.
    auto db = open_store(dir);
    ASSERT_TRUE(db.has_value()) << db.error();
    Settings s = default_settings();
    s.llm = ConnectionConfig{"http://127.0.0.1:9/v1", "writer-1", "openai_chat"};
    // Stored as off, so a test that sees completion on knows it came from the options.
    s.complete_book_titles = false;
    ASSERT_TRUE(store_settings(*db, s).has_value());
    ASSERT_TRUE(save_key(credentials, "llm", "sk-test", s.llm.base).has_value());
    options.database = (dir / "kiv.sqlite3").string();
    options.route = "custom";
  }
  // Writes the same file each time, so a second call within a test replaces the first set.
  void fixtures(int count) {
    options.fixtures = (dir / "fixtures.json").string();
    write_file(options.fixtures, fixtures_json(count));
  }
  // Reads `options` afresh on each call, while `models` keeps its recorded calls and the rest of
  // its script from one run to the next.
  Result<json::Value> run() { return run_writing_replay(options, models, credentials); }

  std::filesystem::path dir;
  ports::FakeCredentialStore credentials;
  ScriptedModels models;
  WritingReplayOptions options;
};

// One answered and one failed case, to show both kinds of entry side by side and that a failure
// does not end the run.
TEST_F(WritingReplayRun, ReportsEveryCaseWithItsPlanAndTrace) {
  fixtures(2);
  models.script = {outcome("Hello there.", 1), failure("服务错误（HTTP 503）")};
  auto report = run();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["model"], "writer-1");
  EXPECT_EQ((*report)["protocol"], "openai_chat");
  EXPECT_EQ((*report)["generation_budget"], 4);
  EXPECT_EQ((*report)["successful_case_generation_attempts"], 1);
  // The answered case is charged its 1 attempt and the failed one its full bound of 2, which makes
  // 3 of the 4 allowed.
  EXPECT_EQ((*report)["accounted_attempts_upper_bound"], 3);
  EXPECT_EQ((*report)["unrun_cases"], 0);
  EXPECT_EQ((*report)["knowledge_source"], "disabled");
  // Written out here, so it has to be changed together with kAppVersion.
  EXPECT_EQ((*report)["version"], "0.2.6");
  const auto& ok = (*report)["results"][0];
  EXPECT_EQ(ok["output"], "Hello there.");
  EXPECT_EQ(ok["operation"], "dictation_cleanup");
  EXPECT_EQ(ok["trace"]["actual_route"], "custom_chat");
  EXPECT_TRUE(ok["trace"]["repair_output"].is_null());
  EXPECT_TRUE(ok["plan"].contains("layout_source"));
  const auto& failed = (*report)["results"][1];
  EXPECT_EQ(failed["error"], "model_request_failed");
  EXPECT_EQ(failed["http_status"], 503);
  // Two of the four attempts were the most this case could use, although 3 were still left.
  EXPECT_EQ(failed["attempts_upper_bound"], 2);
  EXPECT_FALSE(failed.contains("output"));
  ASSERT_EQ(models.calls.size(), 2u);
  EXPECT_EQ(models.calls[0].key, "sk-test");
  EXPECT_EQ(models.calls[0].budget, 2u);
  // One compact line, keys in byte order at every depth.
  auto line = json::write(*report);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // One pair of keys serves as the sample for the order: "accounted..." is written before "build",
  // although the code sets it earlier and "build" later in any case only by chance of the list.
  EXPECT_LT(line.find("\"accounted_attempts_upper_bound\""), line.find("\"build\""));
}

// Three runs over the same 3 fixtures, whose own ceiling is 6 attempts: one that just fits its
// budget, one that runs out, and one with a budget above the ceiling.
TEST_F(WritingReplayRun, BudgetBoundsEachCaseAndStopsTheRun) {
  fixtures(3);
  options.budget = 3;
  models.script = {outcome("a", 1), outcome("b", 1), outcome("c", 1)};
  auto report = run();
  ASSERT_TRUE(report.has_value()) << report.error();
  ASSERT_EQ(models.calls.size(), 3u);
  // With one attempt used by each of the first two cases, 1 of the 3 is left for the last.
  EXPECT_EQ(models.calls[2].budget, 1u);

  // The list of calls grows across runs, so it is emptied before the next count.
  models.calls.clear();
  models.script = {outcome("a", 2), outcome("b", 1), outcome("c", 1)};
  report = run();
  ASSERT_TRUE(report.has_value());
  // The first case uses 2 and the second the last 1, so the third is not asked and shows up as
  // unrun.
  EXPECT_EQ(models.calls.size(), 2u);
  EXPECT_EQ((*report)["unrun_cases"], 1);

  options.budget = 80;
  // One scripted answer is left over and the later cases fail, which does not matter: the budget
  // is fixed before the first call.
  EXPECT_EQ((*run())["generation_budget"], 6);
}

// The answer in third place resets the row, otherwise the run would end at the fourth case. The
// next three failures fill the row exactly at the last fixture.
TEST_F(WritingReplayRun, ThreeFailuresInARowStopTheRun) {
  fixtures(6);
  models.script = {failure("x"), failure("y"), outcome("ok", 1), failure("a"), failure("b"), failure("c")};
  auto report = run();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["results"].size(), 6u);
  // True although nothing was skipped: the flag follows the row of failures.
  EXPECT_EQ((*report)["stopped_after_consecutive_errors"], true);

  fixtures(5);
  models.script = {failure("x"), failure("y"), failure("z")};
  report = run();
  EXPECT_EQ((*report)["results"].size(), 3u);
  // The three failures are charged 6 of 10 attempts, so it is the row and not the budget that
  // leaves two cases unrun.
  EXPECT_EQ((*report)["unrun_cases"], 2);
}

// Each case turns one valid set-up into a refused one and names the exact message, so the order of
// the checks is pinned as well.
TEST_F(WritingReplayRun, SetUpRefusals) {
  fixtures(1);
  struct Case {
    // Takes the folder too, because some cases have to write a file before they can point an
    // option at it.
    std::function<void(WritingReplayOptions&, const std::filesystem::path&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& o, auto&) { o.route = "local"; },
       "Expected route custom/trial and profile fresh/current/paragraph/numbered"},
      {[](auto& o, auto&) { o.profile = "stale"; },
       "Expected route custom/trial and profile fresh/current/paragraph/numbered"},
      {[](auto& o, auto& d) { o.database = (d / "none" / "kiv.sqlite3").string(); },
       "Could not read settings database"},
      {[](auto& o, auto& d) { o.connection = (d / "missing.json").string(); }, "Test connection missing"},
      {[](auto& o, auto& d) {
         write_file(d / "big.json", std::string(kMaxTestConnectionBytes + 1, ' '));
         o.connection = (d / "big.json").string();
       },
       "Test connection too large"},
      {[](auto& o, auto& d) {
         // Complete and valid but for the extra "key": a credential in the file refuses all of it
         // rather than being passed over.
         write_file(d / "cred.json", R"({"base":"http://x/v1","model":"m","protocol":"openai_chat","key":"sk"})");
         o.connection = (d / "cred.json").string();
       },
       "Invalid test connection; use only base/model/protocol, never credentials"},
      {[](auto& o, auto& d) {
         // A valid file, which leaves the trial route as the only reason to refuse.
         write_file(d / "conn.json", R"({"base":"http://x/v1","model":"m","protocol":"openai_chat"})");
         o.route = "trial";
         o.connection = (d / "conn.json").string();
       },
       "Test connection overrides require custom route"},
      {[](auto& o, auto&) { o.credential_slot = "asr"; }, "Expected credential slot llm/backup"},
  };
  for (const auto& c : cases) {
    // Put back after the case, so that one change does not carry over into the next.
    WritingReplayOptions saved = options;
    c.change(options, dir);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    options = saved;
  }
  // The read-only open of a missing database must not create its folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  // Holds for all cases together: no refused set-up got as far as a request.
  EXPECT_TRUE(models.calls.empty());
}

// The file keeps the stored base but differs in model and protocol, so their values in the report
// and in the call show which connection was used. Completion is on in the options against a stored
// off.
TEST_F(WritingReplayRun, ConnectionFileReplacesTheStoredConnection) {
  fixtures(1);
  write_file(dir / "conn.json", R"({"base":"http://127.0.0.1:9/v1","model":"other","protocol":"kiv_refine"})");
  options.connection = (dir / "conn.json").string();
  options.completion = true;
  models.script = {outcome("x", 1)};
  auto report = run();
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ((*report)["model"], "other");
  EXPECT_EQ((*report)["semantic_completion"], true);
  EXPECT_EQ((*report)["knowledge_source"], "model knowledge inference; no retrieval");
  ASSERT_EQ(models.calls.size(), 1u);
  EXPECT_EQ(models.calls[0].connection.protocol, "kiv_refine");
  EXPECT_TRUE(models.calls[0].completion);
}

// Runs the mode as the process would, with string streams for its output, and goes through its
// three exit codes in turn.
TEST_F(WritingReplayRun, ModeExitCodesAndOutput) {
  fixtures(1);
  models.script = {outcome("x", 1)};
  std::ostringstream out, err;
  std::istringstream in;
  ModeIo io{out, err, in};
  auto args = argv({"--verify-writing-fixtures", options.fixtures, "--writing-database", options.database,
                    "--writing-route", "custom"});
  EXPECT_EQ(run_writing_replay_mode(args, io, models, credentials), 0);
  const std::string printed = out.str();
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(printed.back(), '\n');
  // Together with the check of the last character this proves that the report is a single line.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);

  std::ostringstream out2, err2;
  ModeIo io2{out2, err2, in};
  // The option has no value, so the parser refuses it before any file is opened.
  EXPECT_EQ(run_writing_replay_mode(argv({"--verify-writing-fixtures"}), io2, models, credentials), 2);
  EXPECT_EQ(err2.str(), "Unknown, duplicate or missing writing replay argument\n");

  std::ostringstream out3, err3;
  ModeIo io3{out3, err3, in};
  // Index 6 is the route's value, counting the program path as 0. "local" passes the parser and is
  // refused by the replay itself, hence 3 and not 2.
  args[6] = "local";
  EXPECT_EQ(run_writing_replay_mode(args, io3, models, credentials), 3);
  EXPECT_TRUE(out3.str().empty());
}

}  // namespace
}  // namespace kiv
