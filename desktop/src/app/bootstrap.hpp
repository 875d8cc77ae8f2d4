#pragma once
// The snapshot the web UI builds its pages from: settings, profile,
// correction book, history, version and the platform states.
#include <functional>

#include "app/login_startup.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"

namespace kiv {

// The login start-up status as the web UI receives it.
json::Value login_startup_status_to_json(const LoginStartupStatus& status);

// The platform reads the snapshot includes; the application wires in the
// real ones, tests pass their own.
struct BootstrapServices {
  std::function<json::Value()> permission_status;
  std::function<Result<LoginStartupStatus>()> read_login_startup;
  std::function<json::Value(const Settings&)> build_trial_state;
  std::function<json::Value()> desktop;  // what the desktop offers (desktop_facilities)
};

// The caller holds the database mutex for the whole snapshot, so every member
// comes from one state of the database.
Result<json::Value> bootstrap_snapshot(Database& db, const BootstrapServices& services);

}  // namespace kiv
