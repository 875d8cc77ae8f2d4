#include "views/setup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "base/files.hpp"
#include "context/app_state.hpp"
#include "context/build_info.hpp"
#include "context/stage_trace.hpp"
#include "core/base/json.hpp"
#include "ports/user_folders.hpp"
#include "store/settings.hpp"
#include "views/voicebar.hpp"
#include "views/windows.hpp"

namespace kiv {

Result<std::filesystem::path> state_folder(const ArgumentList& args) {
  bool self_test = has_argument(args, "--windows-smoke") || has_argument(args, "--verify-ui") ||
                   has_argument(args, "--windows-input-probe");
  if (self_test) {
    auto pos = find_argument(args, "--smoke-test");
    if (!pos) return fail("--verify-ui requires --smoke-test output");
    if (*pos + 1 >= args.size()) return fail("Missing smoke output path");
    std::filesystem::path report = args[*pos + 1];
    std::filesystem::path parent = report.parent_path();
    if (report.empty() || (report.has_root_path() && parent == report.root_path() && report == report.root_path())) {
      return fail("Invalid smoke output path");
    }
    return parent / "isolated-native-state";
  }
  const std::string data = ports::user_data_folder();
  if (data.empty()) return fail("unknown path: user data folder");
  return std::filesystem::path(data) / kAppIdentifier;
}

namespace {

// The main page's address with its path replaced by the input fixture page;
// query and fragment are kept.
std::string input_fixture_address(const App& app) {
  std::string page;
  for (const auto& w : app.context().windows) {
    if (w.label == kMainLabel) {
      page = w.url;
      break;
    }
  }
  auto rest = page.find_first_of("?#");
  return fmt::format("{}/windows-input-fixture.html{}", kPageOrigin,
                     rest == std::string::npos ? std::string() : page.substr(rest));
}

}  // namespace

Status setup_app(App& app, const ShortcutStarter& start_shortcuts) {
  ports::Shell& shell = app.shell();
  if (shell.has_window(kMainLabel)) {
    if (auto s = shell.set_title(kMainLabel, kProductName); !s) return s;
  }
  auto folder = state_folder(app.arguments());
  if (!folder) return fail(folder.error());
  if (auto s = ensure_private_folder(*folder); !s) return s;
  auto db = open_app_database(*folder);
  if (!db) return fail(db.error());
  if (has_argument(app.arguments(), "--verify-ui")) {
    // Fixed shortcuts for the UI self-test; only the isolated database is used.
    auto settings = load_settings_checked(*db);
    if (!settings) return fail(settings.error());
    settings->shortcuts = Shortcuts{"Control+Alt+Shift+F19", "Control+Alt+Shift+F20", "Escape"};
    if (auto s = store_settings(*db, *settings); !s) return s;
  }
  auto state = std::make_shared<AppState>(std::move(*db));
  app.manage(state);
  // Without a tray (no session bus, no tray host) the program still runs; a
  // second launch shows the main window.
  if (auto s = build_tray(app); !s) {
    std::fprintf(stderr, "Kiv: %s\n", s.error().c_str());
    append_stage_trace(app.arguments(), "tray:" + s.error());
  }
  if (shell.has_window(kVoicebarLabel)) {
    if (auto s = protect_overlay_window(app); !s) return s;
  }
  Status shortcuts = start_shortcuts ? start_shortcuts(app) : fail("the shortcut service is not part of this build");
  {
    auto session = state->session.lock();
    session->shortcuts_ready = shortcuts.has_value();
    if (!shortcuts) session->error = std::string(kShortcutsInactive) + shortcuts.error();
  }
  if (has_input_probe_flag(app.arguments()) && shell.has_window(kMainLabel)) {
    // The main page may still be loading, so the script may run in the empty
    // document before it: navigate by the whole address, not a relative one.
    std::string script = fmt::format("location.replace({});", json::write(json::Value(input_fixture_address(app))));
    if (auto s = shell.evaluate_script(kMainLabel, std::move(script)); !s) return s;
    if (auto s = shell.focus_window(kMainLabel); !s) return s;
  }
  return {};
}

}  // namespace kiv
