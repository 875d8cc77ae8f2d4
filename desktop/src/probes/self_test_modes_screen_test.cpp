// The self-test modes for real: the program started with the options of its
// corrections check, its readiness report and its UI check, and plainly, each
// in folders of its own and in the environment the user's desktop gives it,
// leaving its evidence beside the report path. No page's web process may end
// on the way. The probes the UI check's own sequence skips here run through
// the test hook.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "corrections/result_corrections.hpp"
#include "delivery/testing/child_process.hpp"
#include "probes/testing/program_run.hpp"
#include "store/database.hpp"
#include "store/results.hpp"
#include "testing/test_dir.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSample = "测试Kvi，取件码852963。";
const std::string kFixed = "测试Kiv，取件码852963。";

// A whole JSON object in the file, or nothing yet.
std::optional<json::Value> json_file(const fs::path& path) {
  const std::string text = testing::read_file(path);
  if (text.empty() || text.back() != '}') return std::nullopt;
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return *value;
}

// The stage texts of the trace in order; the JSON ones parsed.
struct Stages {
  std::vector<std::string> marks;
  std::vector<json::Value> records;
};

Stages stages(const fs::path& trace) {
  Stages out;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    if (!value || !value->is_object() || !(*value)["stage"].is_string()) continue;
    const auto text = (*value)["stage"].get<std::string>();
    auto record = text.starts_with("{") ? json::parse(text) : Result<json::Value>(fail("mark"));
    if (record && record->is_object()) {
      out.records.push_back(std::move(*record));
    } else {
      out.marks.push_back(text);
    }
  }
  return out;
}

std::vector<json::Value> of_kind(const Stages& s, std::string_view kind) {
  std::vector<json::Value> out;
  for (const auto& r : s.records)
    if (r.value("kind", json::Value()) == kind) out.push_back(r);
  return out;
}

// The process id behind the active window, or -1.
pid_t active_window_pid() {
  const std::string out = delivery::testing::run("xdotool getactivewindow getwindowpid 2>/dev/null");
  return out.empty() ? -1 : std::atoi(out.c_str());
}

bool bar_shown() {
  return !delivery::testing::run("xdotool search --onlyvisible --name '^Kiv Voice Bar$' 2>/dev/null").empty();
}

class SelfTestModesScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    ASSERT_EQ(testing::engine_overrides(), std::vector<std::string>{}) << "the program runs as the user starts it";
    root = testing::fresh_test_dir();
    report = root / "out" / "report.json";
    fs::create_directories(report.parent_path());
  }

  fs::path root;
  fs::path report;
};

TEST_F(SelfTestModesScreen, CorrectionsCheckStoresThreeResultsAndOneCorrection) {
  testing::ProgramRun program(root, {"--verify-ui", "--windows-corrections-probe", "--smoke-test", report.string()});
  ASSERT_TRUE(program.started());
  std::optional<json::Value> answer;
  program.wait_until([&] { return (answer = json_file(report)).has_value(); }, 180s);
  ASSERT_TRUE(answer) << program.log();
  program.stop();

  std::vector<std::string> passed;
  for (const auto& c : (*answer)["checks"])
    if (c["passed"] == true) passed.push_back(c["name"].get<std::string>());
  EXPECT_EQ(passed.size(), 12u) << json::write_pretty(*answer);
  EXPECT_EQ((*answer)["checks"].size(), 12u);
  EXPECT_EQ((*answer)["passed"], true);
  EXPECT_EQ((*answer)["physical_click"], false);
  EXPECT_EQ((*answer)["audio"], false);
  EXPECT_EQ((*answer)["external_insertion"], false);

  // The bar rendered each review with its buttons inside the window.
  EXPECT_EQ(testing::web_process_ends(report.string() + ".trace"), std::vector<std::string>{});
  auto trace = stages(fs::path(report.string() + ".trace"));
  auto dom = of_kind(trace, "correction-native-dom");
  ASSERT_EQ(dom.size(), 3u);
  const char* modes[] = {"replace", "keep", "cancel"};
  for (std::size_t i = 0; i < dom.size(); ++i) {
    EXPECT_EQ(dom[i]["mode"], modes[i]);
    EXPECT_EQ(dom[i]["rendered"], true) << json::write(dom[i]);
    EXPECT_EQ(dom[i]["actionsFit"], true) << json::write(dom[i]);
  }
  // The main page's start-up ends with the check: no UI check sequence.
  for (const auto& mark : trace.marks) EXPECT_NE(mark, "native-start");

  auto db = open_store_read_only(report.parent_path() / "isolated-native-state" / "kiv.sqlite3");
  ASSERT_TRUE(db) << db.error();
  auto rows = list_recent_results(*db);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  std::vector<std::string> corrections;
  for (const auto& row : *rows) {
    EXPECT_EQ(row.text, kSample);
    EXPECT_EQ(row.original, kSample);
    auto edit = read_correction_edit(*db, row.id);
    ASSERT_TRUE(edit) << edit.error();
    if (*edit) corrections.push_back((*edit)->text);
  }
  EXPECT_EQ(corrections, std::vector<std::string>{kFixed});
}

TEST_F(SelfTestModesScreen, ReadinessReportOfTheRunningProgram) {
  testing::ProgramRun program(root, {"--windows-smoke", "--smoke-test", report.string()});
  ASSERT_TRUE(program.started());
  std::optional<json::Value> ready;
  program.wait_until([&] { return (ready = json_file(report)).has_value(); }, 180s);
  ASSERT_TRUE(ready) << program.log();
  // Indented by two spaces, keys in byte order.
  EXPECT_EQ(testing::read_file(report), json::write_pretty(*ready));
  EXPECT_EQ(ready->size(), 15u);
  EXPECT_EQ((*ready)["bundle"], "app.zenmar.windows");
  EXPECT_EQ((*ready)["captured_audio"], false);
  EXPECT_EQ((*ready)["ipc"], "ready");
  EXPECT_EQ((*ready)["login_background"], false);
  EXPECT_EQ((*ready)["phase"], "idle");
  EXPECT_EQ((*ready)["webview"], "main");
  EXPECT_EQ((*ready)["hotkeys"], true);
  EXPECT_EQ((*ready)["main_visible"], true);
  EXPECT_NE((*ready)["main_native_handle"], 0);
  // The voice-bar checks show the bar, still hidden at start, without the
  // focus and measure it on the screen: every one holds, the drag, the edge
  // and the guarded style included. The bar is hidden again after.
  const json::Value& overlay = (*ready)["overlay"];
  ASSERT_TRUE(overlay.is_object());
  EXPECT_EQ(overlay.size(), 11u);
  for (const auto& [name, held] : overlay.items()) EXPECT_EQ(held, true) << name;
  EXPECT_TRUE(program.wait_until([] { return !bar_shown(); }, 30s));
  EXPECT_TRUE(fs::exists(report.parent_path() / "isolated-native-state" / "kiv.sqlite3"));
  EXPECT_EQ(testing::web_process_ends(report.string() + ".trace"), std::vector<std::string>{});
}

TEST_F(SelfTestModesScreen, APlainStartReportsItsReadinessFromTheUsersOwnStore) {
  testing::ProgramRun program(root, {"--smoke-test", report.string()});
  ASSERT_TRUE(program.started());
  std::optional<json::Value> ready;
  program.wait_until([&] { return (ready = json_file(report)).has_value(); }, 180s);
  ASSERT_TRUE(ready) << program.log();
  EXPECT_EQ(testing::read_file(report), json::write_pretty(*ready));
  EXPECT_EQ((*ready)["ipc"], "ready");
  EXPECT_EQ((*ready)["phase"], "idle");
  EXPECT_EQ((*ready)["webview"], "main");
  EXPECT_EQ((*ready)["main_visible"], true);
  EXPECT_EQ((*ready)["tray_ready"], true);
  // Both pages are up, and stay up a while after the report.
  const fs::path trace = report.string() + ".trace";
  const auto loaded = [&] {
    const auto marks = stages(trace).marks;
    return std::find(marks.begin(), marks.end(), "page:main:Finished") != marks.end() &&
           std::find(marks.begin(), marks.end(), "page:voicebar:Finished") != marks.end();
  };
  EXPECT_TRUE(program.wait_until(loaded, 60s)) << testing::read_file(trace);
  EXPECT_FALSE(program.wait_until([&] { return !testing::web_process_ends(trace).empty(); }, 5s));
  program.stop();
  EXPECT_EQ(testing::web_process_ends(trace), std::vector<std::string>{});
  // Not a self-test: the store is the user's own.
  EXPECT_TRUE(fs::exists(root / "data" / "app.zenmar.windows" / "kiv.sqlite3"));
  EXPECT_FALSE(fs::exists(report.parent_path() / "isolated-native-state"));
}

TEST_F(SelfTestModesScreen, UiCheckRunsItsWholeSequenceAndPassesEveryCheck) {
  const fs::path trace_path = report.string() + ".trace";
  testing::ProgramRun program(root, {"--verify-ui", "--smoke-test", report.string()});
  ASSERT_TRUE(program.started());
  std::vector<json::Value> summary;
  program.wait_until([&] { return !(summary = of_kind(stages(trace_path), "native-checks")).empty(); }, 180s);
  ASSERT_EQ(summary.size(), 1u) << program.log() << testing::read_file(trace_path);
  const Stages trace = stages(trace_path);

  EXPECT_EQ(testing::web_process_ends(trace_path), std::vector<std::string>{});

  // The readiness report comes first, then the page's sequence.
  auto ready = json_file(report);
  ASSERT_TRUE(ready);
  EXPECT_EQ(testing::read_file(report), json::write_pretty(*ready));
  EXPECT_EQ((*ready)["ipc"], "ready");
  ASSERT_TRUE((*ready)["overlay"].is_object());
  EXPECT_EQ((*ready)["overlay"].size(), 11u);
  for (const auto& [name, held] : (*ready)["overlay"].items()) EXPECT_EQ(held, true) << name;
  EXPECT_NE(std::find(trace.marks.begin(), trace.marks.end(), "native-start"), trace.marks.end());

  auto probe = of_kind(trace, "probe_corrections");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0]["passed"], true) << json::write(probe[0]);

  // Every check of the sequence, in its order, each passed, and no failure.
  std::vector<std::string> order;
  std::vector<std::string> failed;
  for (const auto& c : summary[0]["checks"]) {
    order.push_back(c["name"].get<std::string>());
    if (c["passed"] != true) failed.push_back(order.back());
  }
  EXPECT_EQ(failed, std::vector<std::string>{}) << json::write(summary[0]);
  EXPECT_TRUE(summary[0]["error"].is_null()) << json::write(summary[0]);
  std::vector<std::string> expected;
  for (const auto& c : probe[0]["checks"]) expected.push_back(c["name"].get<std::string>());
  for (const char* name :
       {"repair_permission_blocked_in_isolated_tests", "restart_for_permissions_blocked_in_isolated_tests",
        "permission_identity_matches_build", "permission_status_is_explicit", "wkwebview_bounded_scroller",
        "wkwebview_bottom_reachable", "wkwebview_toolbar_fixed"}) {
    expected.push_back(name);
  }
  for (const char* chord : {"Fn", "Fn+Space", "Super+KeyC", "Shift+Super+Slash", "Super+ArrowLeft"}) {
    expected.push_back(std::string("local_capture_armed_") + chord);
    expected.push_back(std::string("native_window_capture_") + chord);
  }
  for (const char* name : {"voicebar_inside_each_connected_display", "native_settings_saved", "native_keys_registered",
                           "native_duplicate_rejected", "rejected_change_preserves_saved_settings",
                           "fn_saved_and_activation_is_honest", "original_shortcuts_restored"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(order, expected);

  // The bar was measured on the desktop's one display; this platform grants
  // no accessibility record, so the fixture probes are skipped; the
  // function key alone cannot be held as a global shortcut.
  auto displays = of_kind(trace, "voicebar-display-checks");
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0]["displays"].size(), 1u) << json::write(displays[0]);
  auto skipped = of_kind(trace, "skipped-native-checks");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["reason"], "Accessibility not granted for public bundle");
  auto fn = of_kind(trace, "fn-native-capability");
  ASSERT_EQ(fn.size(), 1u);
  EXPECT_EQ(fn[0]["available"], false) << json::write(fn[0]);

  // The bar is hidden again after its measurement.
  EXPECT_TRUE(program.wait_until([] { return !bar_shown(); }, 30s));
  program.stop();
}

TEST_F(SelfTestModesScreen, InputFeedbackProbeShowsBothNoticesWhileTheFixtureKeepsTheFocus) {
  const fs::path trace_path = report.string() + ".trace";
  delivery::testing::Child fixture(
      {"/usr/bin/python3", std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py"});
  ASSERT_GT(fixture.pid(), 0);
  ASSERT_EQ(fixture.line(120s), "ready");
  // The UI check's own sequence runs to its end first. On
  // a heavily loaded machine a start now and then never loads its pages (the
  // web process stays silent): such a start is reported and made once more.
  const auto checked = [&] { return !of_kind(stages(trace_path), "native-checks").empty(); };
  std::unique_ptr<testing::ProgramRun> run;
  for (int start = 0; start < 2 && !(run && checked()); ++start) {
    if (run) {
      std::cerr << "the UI check never ended; the program is started again:\n" << testing::read_file(trace_path);
      run.reset();
      fs::remove_all(report.parent_path());
      fs::create_directories(report.parent_path());
    }
    run = std::make_unique<testing::ProgramRun>(
        root, std::vector<std::string>{"--autostart", "--verify-ui", "--smoke-test", report.string()},
        std::map<std::string, std::string>{{"KIV_TEST_PROBE", "1"}});
    ASSERT_TRUE(run->started());
    run->wait_until(checked, 120s);
  }
  ASSERT_TRUE(checked()) << run->log() << testing::read_file(trace_path);
  testing::ProgramRun& program = *run;

  // The fixture's field has the focus; a busy window manager may drop an
  // activation, so it is asked again now and then.
  bool focused = false;
  for (int attempt = 0; attempt < 6 && !focused; ++attempt) {
    fixture.send("focus entry");
    ASSERT_TRUE(fixture.line(60s));
    focused = program.wait_until([&] { return active_window_pid() == fixture.pid(); }, 10s);
  }
  ASSERT_TRUE(focused) << delivery::testing::run("xprop -root _NET_ACTIVE_WINDOW");

  ASSERT_EQ(program.launch_again({"--autostart", "probe:input-feedback"}, 60s), 0)
      << testing::read_file(root / "again.log");
  // While a notice shows, the fixture is the active window.
  std::set<pid_t> active_with_bar;
  std::string answer;
  program.wait_until(
      [&] {
        if (bar_shown()) active_with_bar.insert(active_window_pid());
        for (const auto& mark : stages(trace_path).marks) {
          if (mark.starts_with("probe:input-feedback:answer:") || mark.starts_with("probe:input-feedback:error:")) {
            answer = mark;
          }
        }
        return !answer.empty();
      },
      120s);
  constexpr std::string_view kAnswer = "probe:input-feedback:answer:";
  ASSERT_TRUE(answer.starts_with(kAnswer)) << answer << "\n" << program.log();
  auto checks = json::parse(answer.substr(kAnswer.size()));
  ASSERT_TRUE(checks && checks->is_object()) << answer;
  std::vector<std::string> names;
  for (const auto& c : (*checks)["checks"]) {
    names.push_back(c["name"].get<std::string>());
    EXPECT_EQ(c["passed"], true) << names.back();
  }
  const std::vector<std::string> expected = {"empty_audio_bubble_visible",  "empty_audio_main_stays_hidden",
                                             "empty_audio_focus_preserved", "empty_audio_bubble_auto_hides",
                                             "no_device_bubble_visible",    "no_device_main_stays_hidden",
                                             "no_device_focus_preserved",   "no_device_bubble_auto_hides"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(active_with_bar, std::set<pid_t>{fixture.pid()});
  EXPECT_EQ(testing::web_process_ends(trace_path), std::vector<std::string>{});
}

}  // namespace
}  // namespace kiv
