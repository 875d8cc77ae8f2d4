// The store's and the platform's command bodies, called as the pages call
// them: through the dispatcher of an application set up on the fake shell.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/command_bodies.hpp"
#include "context/app_state.hpp"
#include "context/configuration.hpp"
#include "ports/fake/fake_shell.hpp"
#include "store/kv.hpp"
#include "store/settings.hpp"
#include "store/settings_save.hpp"
#include "testing/fake_ports.hpp"
#include "testing/scoped_env.hpp"
#include "testing/test_dir.hpp"
#include "views/setup.hpp"

namespace kiv {
namespace {

// Fixture that builds a whole application on fakes and reaches it through `call`, so that each
// test covers argument reading, window checks and the reply as well as the body. The members'
// order matters: `app_` is built from `shell_` and `fakes_`, and `dispatcher_` from `*app_`.
// Members are destroyed in reverse order, so each goes before what it was built from.
class CommandBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_test_dir();
    // The lambda runs each task it is given at once, on the calling thread, so no test has to wait
    // for a worker.
    app_ = std::make_unique<App>(
        shell_, build_application_context(),
        ArgumentList{"kiv", "--windows-smoke", "--smoke-test", (dir_ / "report.json").string()},
        [](std::function<void()> t) { t(); }, fakes_.app_ports());
    // A fatal failure here or in the checks below keeps the test body from running, so tests may
    // rely on the windows, the setup and the dispatcher being there.
    for (const auto& w : app_->context().windows) ASSERT_TRUE(shell_.create_window(w));
    auto s = setup_app(*app_, ShortcutStarter());
    ASSERT_TRUE(s) << s.error();
    dispatcher_ = std::make_unique<CommandDispatcher>(*app_);
    register_command_bodies(*dispatcher_);
  }

  // Sends one command and returns its answer as if the call were synchronous. The refusals these
  // tests look for arrive through the reply as a failed Result, whereas a false from `dispatch`
  // fails the test itself. `window` names the calling page's window, which some commands check.
  Result<json::Value> call(std::string name, json::Value args, std::string window = "main") {
    // Stays empty until the reply runs, which keeps "never answered" apart from "answered with an
    // error". The reply writes to this local by reference.
    std::optional<Result<json::Value>> answer;
    ports::Invocation inv{name, std::move(args), std::move(window),
                          ports::Reply(name, [&](Result<json::Value> r) { answer = std::move(r); })};
    EXPECT_TRUE(dispatcher_->dispatch(std::move(inv))) << name;
    // Runs the work queued on the fake shell, so a reply that was posted there has arrived before
    // `answer` is read.
    shell_.drain();
    if (!answer) return fail("no answer");
    return *answer;
  }

  std::filesystem::path dir_;
  ports::FakeShell shell_;
  testing::FakePorts fakes_;
  std::unique_ptr<App> app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(CommandBodies, BootstrapAnswersTheSnapshot) {
  auto snapshot = call("bootstrap", json::Value::object());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ((*snapshot)["version"], "0.2.6");
  EXPECT_EQ((*snapshot)["settings"], settings_to_json_value(default_settings()));
  EXPECT_TRUE((*snapshot)["permissions"].contains("microphone"));
  // This flag belongs to the `permissions` command alone; PermissionsAddTheShortcutsFlag checks
  // the other side.
  EXPECT_FALSE((*snapshot)["permissions"].contains("shortcuts_ready"));
  EXPECT_TRUE((*snapshot)["trial"].contains("ready"));
  EXPECT_TRUE((*snapshot)["startup"].contains("registered"));
}

TEST_F(CommandBodies, SaveSettingsChecksMergesAndKeepsShortcuts) {
  json::Value settings = settings_to_json_value(default_settings());
  settings["theme"] = "dark";
  settings["shortcuts"]["record"] = "Control+Alt+KeyR";  // never taken from the page
  // A key the program does not know must survive the save and come back in the next snapshot.
  settings["future_option"] = 7;
  auto saved = call("save_settings", {{"settings", settings}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->is_null());

  auto snapshot = call("bootstrap", json::Value::object());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["settings"]["theme"], "dark");
  EXPECT_EQ((*snapshot)["settings"]["shortcuts"]["record"], "Control+Alt+Space");
  EXPECT_EQ((*snapshot)["settings"]["future_option"], 7);

  auto refused = call("save_settings", {{"settings", "not an object"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid args `settings` for command `save_settings`")) << refused.error();

  // Taken before the invalid save. Comparing the whole object afterwards shows that a refused save
  // leaves nothing half stored, not just that the pause delay stayed.
  const json::Value kept = (*snapshot)["settings"];
  // The rest of `settings` is what was accepted above, so only this value can cause the refusal.
  settings["silence_seconds"] = 1u;  // as a page's JSON text reads back: unsigned
  auto invalid = call("save_settings", {{"settings", settings}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kPauseDelayRange);
  auto after = call("bootstrap", json::Value::object());
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["settings"], kept);
}

// The tray's labels follow the UI language the pages save.
TEST_F(CommandBodies, SavingTheUiLanguageRelabelsTheTray) {
  // Both cases run on the same application, so the second must replace the English labels with the
  // Chinese ones. The whole list is compared, in order, so adding or moving a menu item means
  // changing these texts too.
  const struct {
    const char* language;
    std::vector<std::string> texts;
  } cases[] = {
      {"en", {"Open", "Cancel", "Quit"}},
      {"zh", {"打开 Kiv", "取消录音", "退出"}},
  };
  for (const auto& c : cases) {
    json::Value settings = settings_to_json_value(default_settings());
    settings["ui_language"] = c.language;
    auto saved = call("save_settings", {{"settings", settings}});
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(shell_.tray);
    std::vector<std::string> texts;
    for (const auto& item : shell_.tray->items) texts.push_back(item.text);
    EXPECT_EQ(texts, c.texts) << c.language;
  }
}

TEST_F(CommandBodies, PermissionsAddTheShortcutsFlag) {
  auto status = call("permissions", json::Value::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["shortcuts_ready"], false);
  EXPECT_EQ((*status)["application"], "Kiv Windows Preview");
}

TEST_F(CommandBodies, LoginStartupIsMainWindowOnly) {
  // Points the configuration folder into the fresh test folder, so an entry on the developer's own
  // machine cannot turn `registered` to true.
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", (dir_ / "config").string());
  auto refused = call("login_startup_status", json::Value::object(), "voicebar");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Main window only");
  auto status = call("login_startup_status", json::Value::object());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, json::Value({{"available", true}, {"registered", false}, {"system_disabled", false}}));
}

TEST_F(CommandBodies, ConnectionCommandsReadTheCardStrictly) {
  const json::Value card = {{"base", "https://api.example.com/v1"}, {"model", "m"}, {"protocol", "openai_chat"}};
  // The two bad cards fail in opposite ways: one has a field too many, the other lacks `model`.
  // The key has its own argument beside the card, so a card that carries one is refused.
  json::Value with_key = card;
  with_key["key"] = "sk-in-the-card";
  json::Value partial = card;
  partial.erase("model");
  // Three commands with two bad cards each give six refusals. The slot is a valid one there, so
  // the error can only come from the card.
  for (std::string command : {"fetch_models", "test_llm", "test_asr"}) {
    for (const auto& config : {with_key, partial}) {
      auto r = call(command, {{"slot", "llm"}, {"config", config}, {"key", ""}});
      ASSERT_FALSE(r) << command;
      EXPECT_TRUE(r.error().starts_with("invalid args `config` for command `" + command + "`: ")) << r.error();
    }
    // A well-formed card reaches the command: the slot is checked first.
    auto r = call(command, {{"slot", "trial_device"}, {"config", card}, {"key", ""}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid slot");
  }
}

}  // namespace
}  // namespace kiv
