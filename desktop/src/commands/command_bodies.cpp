/*
 * Binds command names to the code that answers them when a page calls. The bodies here read any
 * arguments from the CommandCall, call into the store or platform layer, and turn the outcome into
 * a JSON value or an error text. Those that touch AppState lock the part they need, database or
 * session, and release it when the guard leaves scope. The shell and correction groups are
 * registered from here too, through their own functions.
 */
#include "commands/command_bodies.hpp"

#include "app/app_state.hpp"
#include "app/login_startup.hpp"
#include "app/permissions.hpp"
#include "commands/page_load.hpp"
#include "corrections/correction_commands.hpp"
#include "models/routes.hpp"
#include "ports/credential_store.hpp"
#include "store/bootstrap.hpp"
#include "store/settings_save.hpp"

namespace kiv {

namespace {

// Turns a bare status into a command answer: success has no data to report, so it becomes JSON
// null, and a failure passes its text on unchanged.
Result<json::Value> null_or(Status s) {
  if (!s) return fail(s.error());
  return json::Value(nullptr);
}

BootstrapServices platform_services() {
  BootstrapServices services;
  services.permission_status = [] { return permission_status(); };
  services.read_login_startup = [] { return read_login_startup(); };
  services.build_trial_state = [](const Settings& s) { return build_trial_state(s, system_credential_store()); };
  return services;
}

void register_store_commands(CommandDispatcher& d) {
  (void)d.register_body("bootstrap", [](CommandCall& c) -> Result<json::Value> {
    auto db = c.app.state<AppState>().database.lock();
    return bootstrap_snapshot(*db, platform_services());
  });

  (void)d.register_body("save_settings", [](CommandCall& c) -> Result<json::Value> {
    auto settings = settings_from_json_map(c.value("settings"));
    // The table check has established only that settings is an object, so a record that fails to
    // convert is reported here in the dispatcher's own invalid-args wording.
    if (!settings) return fail(invalid_args("settings", "save_settings", settings.error()));
    if (auto s = validate_settings(*settings); !s) return fail(s.error());
    // Held from the load of the stored record to the write.
    auto db = c.app.state<AppState>().database.lock();
    return null_or(merge_saved_settings(*db, std::move(*settings)));
  });

  (void)d.register_body("save_key", [](CommandCall& c) -> Result<json::Value> {
    return null_or(save_key(system_credential_store(), c.text("slot"), c.text("value"), c.text("base")));
  });
}

void register_platform_commands(CommandDispatcher& d) {
  (void)d.register_body("permissions", [](CommandCall& c) -> Result<json::Value> {
    json::Value status = permission_status();
    bool ready = false;
    {
      // The inner scope frees the session lock once the flag is copied; the permission query above
      // has already finished without it.
      auto session = c.app.state<AppState>().session.lock();
      ready = session->shortcuts_ready;
    }
    status["shortcuts_ready"] = ready;
    return status;
  });

  (void)d.register_body("request_permission", [](CommandCall& c) -> Result<json::Value> {
    return check_microphone_permission(c.text("kind"), open_microphone_once());
  });

  (void)d.register_body("open_permission", [](CommandCall& c) -> Result<json::Value> {
    return null_or(open_permission_settings(c.text("kind")));
  });

  (void)d.register_body("login_startup_status", [](CommandCall&) -> Result<json::Value> {
    auto status = read_login_startup();
    if (!status) return fail(status.error());
    return login_startup_status_to_json(*status);
  });

  (void)d.register_body("set_login_startup", [](CommandCall& c) -> Result<json::Value> {
    auto status = apply_login_startup(c.boolean("enabled"));
    if (!status) return fail(status.error());
    return login_startup_status_to_json(*status);
  });

  (void)d.register_body("open_startup_settings", [](CommandCall&) -> Result<json::Value> {
    return null_or(open_settings_uri("ms-settings:startupapps"));
  });
}

}  // namespace

void register_command_bodies(CommandDispatcher& dispatcher) {
  // Registering a name again replaces its earlier body, so if two groups ever shared a name, the
  // later call here would win.
  register_shell_commands(dispatcher);
  register_store_commands(dispatcher);
  register_platform_commands(dispatcher);
  register_correction_commands(dispatcher);
}

}  // namespace kiv
