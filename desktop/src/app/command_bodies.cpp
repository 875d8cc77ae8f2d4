/*
 * Connects the UI's command names to the code that answers them. A body reads its arguments from
 * the call, works through the application's ports or shared state, and answers JSON or an error
 * text. Locks on the shared state are not held while a model service is asked; bootstrap and
 * save_settings do hold the database lock across their whole read or merge. Bodies that ask a
 * model service run beside the four command workers, which four waiting requests could otherwise
 * occupy completely.
 */
#include "app/command_bodies.hpp"

#include "app/bootstrap.hpp"
#include "app/login_startup.hpp"
#include "app/page_load.hpp"
#include "app/ui_commands.hpp"
#include "context/app_state.hpp"
#include "models/client_settings.hpp"
#include "models/connection_checks.hpp"
#include "models/credentials.hpp"
#include "models/routes.hpp"
#include "models/speech_test_clip.hpp"
#include "models/trial_service.hpp"
#include "ports/credential_store.hpp"
#include "probes/probe_commands.hpp"
#include "session/hotkeys.hpp"
#include "session/session_commands.hpp"
#include "store/settings_save.hpp"
#include "updater/update_commands.hpp"
#include "views/permissions.hpp"
#include "views/windows.hpp"

namespace kiv {

namespace {

// A command with no result of its own answers JSON null on success.
Result<json::Value> null_or(Status s) {
  if (!s) return fail(s.error());
  return json::Value(nullptr);
}

// The lambdas refer to the ports of `app` instead of copying them, so the services must not
// outlive the application.
BootstrapServices platform_services(App& app) {
  const AppPorts& platform = app.ports();
  BootstrapServices services;
  services.permission_status = [&platform] { return permission_status(platform.audio); };
  services.read_login_startup = [] { return read_login_startup(); };
  services.build_trial_state = [&platform](const Settings& s) { return build_trial_state(s, platform.credentials); };
  services.desktop = [] { return desktop_facilities(); };
  return services;
}

void register_store_commands(CommandDispatcher& d) {
  (void)d.register_body("bootstrap", [](CommandCall& c) -> Result<json::Value> {
    // The lock lasts until the body returns, so the platform reads inside the snapshot run under
    // it too, and none of them may wait for the database lock.
    auto db = c.app.state<AppState>().database.lock();
    return bootstrap_snapshot(*db, platform_services(c.app));
  });

  (void)d.register_body("save_settings", [](CommandCall& c) -> Result<json::Value> {
    auto settings = settings_from_json_map(c.value("settings"));
    if (!settings) return fail(invalid_args("settings", "save_settings", settings.error()));
    // Parsing and validation come before the lock; settings that fail either step return before
    // anything is written.
    if (auto s = validate_settings(*settings); !s) return fail(s.error());
    // Held from the load of the stored record to the write.
    Status saved;
    {
      auto db = c.app.state<AppState>().database.lock();
      // The status is kept outside this block so that the lock is gone before the tray update is
      // posted.
      saved = merge_saved_settings(*db, std::move(*settings));
    }
    // The tray speaks the UI's language.
    if (saved) (void)c.app.shell().post([&app = c.app] { follow_tray(app); });
    return null_or(saved);
  });

  (void)d.register_body("save_key", [](CommandCall& c) -> Result<json::Value> {
    // The key goes to the credentials port and not into the settings record, so no database lock
    // is taken.
    return null_or(save_key(c.app.ports().credentials, c.text("slot"), c.text("value"), c.text("base")));
  });
}

void register_platform_commands(CommandDispatcher& d) {
  (void)d.register_body("permissions", [](CommandCall& c) -> Result<json::Value> {
    json::Value status = permission_status(c.app.ports().audio);
    bool ready = false;
    {
      // Only the flag is copied under the session lock; the platform's permission reads above ran
      // without it.
      auto session = c.app.state<AppState>().session.lock();
      ready = session->shortcuts_ready;
    }
    status["shortcuts_ready"] = ready;
    return status;
  });

  (void)d.register_body("open_permission", [](CommandCall& c) -> Result<json::Value> {
    return null_or(open_permission_settings(c.text("kind"), c.app.ports().launcher));
  });

  (void)d.register_body("login_startup_status", [](CommandCall&) -> Result<json::Value> {
    // Here a failed read is an error for the caller, whereas the bootstrap snapshot puts a default
    // status in its place.
    auto status = read_login_startup();
    if (!status) return fail(status.error());
    return login_startup_status_to_json(*status);
  });

  (void)d.register_body("set_login_startup", [](CommandCall& c) -> Result<json::Value> {
    auto status = apply_login_startup(c.boolean("enabled"));
    if (!status) return fail(status.error());
    return login_startup_status_to_json(*status);
  });

  (void)d.register_body("open_startup_settings", [](CommandCall& c) -> Result<json::Value> {
    return null_or(open_settings_uri("ms-settings:startupapps", c.app.ports().launcher));
  });
}

// The card's connection, read strictly; a failure is the invalid-args text.
Result<TestConnection> test_connection_arg(CommandCall& c) {
  // The value is written out as text again because the parser is given text. The error names the
  // calling command through c.spec.name, so one helper serves fetch_models, test_llm and test_asr.
  auto config = parse_test_connection(json::write(c.value("config")));
  if (!config) return fail(invalid_args("config", c.spec.name, config.error()));
  return config;
}

Result<json::Value> report_value(Result<ConnectionTestReport> report) {
  if (!report) return fail(report.error());
  return connection_test_report_to_json(std::move(*report));
}

// The requests to model services may wait for minutes: they run beside the
// command workers.
void register_model_commands(CommandDispatcher& d) {
  (void)d.register_body("key_status", [](CommandCall& c) -> Result<json::Value> {
    json::Value status = json::Value::object();
    for (const char* slot : {"asr", "llm", "backup"}) {
      auto present = credential_present(c.app.ports().credentials, slot);
      // A failed credential read counts as no key: the slot becomes false and the remaining slots
      // are still read.
      status[slot] = present && *present;
    }
    return status;
  });

  (void)d.register_body(
      "fetch_models",
      [](CommandCall& c) -> Result<json::Value> {
        auto config = test_connection_arg(c);
        if (!config) return fail(config.error());
        return fetch_models(default_client_settings(), c.app.ports().credentials, c.text("slot"), *config,
                            c.opt_text("key"));
      },
      BodyRuns::beside_workers);

  (void)d.register_body(
      "test_llm",
      [](CommandCall& c) -> Result<json::Value> {
        auto config = test_connection_arg(c);
        if (!config) return fail(config.error());
        return report_value(
            test_llm(default_client_settings(), c.app.ports().credentials, c.text("slot"), *config, c.opt_text("key")));
      },
      BodyRuns::beside_workers);

  (void)d.register_body(
      "test_asr",
      [](CommandCall& c) -> Result<json::Value> {
        auto config = test_connection_arg(c);
        if (!config) return fail(config.error());
        return report_value(test_asr(default_client_settings(), c.app.ports().credentials, c.text("slot"), *config,
                                     c.opt_text("key"), speech_test_clip_document()));
      },
      BodyRuns::beside_workers);

  (void)d.register_body(
      "trial_status",
      [](CommandCall& c) -> Result<json::Value> {
        return fetch_trial_status(default_client_settings(), c.app.ports().credentials);
      },
      BodyRuns::beside_workers);

  (void)d.register_body(
      "enroll_trial",
      [](CommandCall& c) -> Result<json::Value> {
        // The service is asked before the database is locked, so a long wait keeps no other
        // command from the database. If loading or storing the settings then fails, the command
        // answers an error although the enrolment itself went through.
        auto status = enroll_trial_device(default_client_settings(), c.app.ports().credentials, c.boolean("consent"));
        if (!status) return fail(status.error());
        auto db = c.app.state<AppState>().database.lock();
        // The checked load can answer an error, which ends the body before store_settings could
        // write over the stored record.
        auto settings = load_settings_checked(*db);
        if (!settings) return fail(settings.error());
        settings->trial_enabled = true;
        settings->trial_consent_version = std::string(kTrialConsentVersion);
        if (auto stored = store_settings(*db, *settings); !stored) return fail(stored.error());
        return status;
      },
      BodyRuns::beside_workers);

  (void)d.register_body(
      "test_trial",
      [](CommandCall& c) -> Result<json::Value> {
        Settings settings;
        {
          // The settings are copied out so that the database lock is released before the trial
          // request starts; a save made meanwhile does not affect this run.
          auto db = c.app.state<AppState>().database.lock();
          settings = load_settings(*db);
        }
        auto text = run_trial_test(default_client_settings(), c.app.ports().credentials, settings);
        if (!text) return fail(text.error());
        return json::Value(*text);
      },
      BodyRuns::beside_workers);
}

}  // namespace

// Must run before the dispatcher receives calls; the application sets the pointer its invoke hook
// uses only afterwards. The correction commands are not among these and are registered by
// register_correction_commands.
void register_command_bodies(CommandDispatcher& dispatcher) {
  register_shell_commands(dispatcher);
  register_store_commands(dispatcher);
  register_platform_commands(dispatcher);
  register_session_commands(dispatcher);
  register_shortcut_commands(dispatcher);
  register_model_commands(dispatcher);
  register_update_commands(dispatcher);
  register_probe_commands(dispatcher);
  register_ui_commands(dispatcher);
}

}  // namespace kiv
