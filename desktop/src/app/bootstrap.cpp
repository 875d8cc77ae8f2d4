/*
 * Gathers the database's contents and the platform states into one JSON object. Old results are
 * pruned first so that the history cannot show them. A failure in the prune, the history or the
 * correction book fails the whole snapshot, while a failed login start-up read falls back to a
 * default status. Without their callbacks, permissions and trial are empty objects.
 */
#include "app/bootstrap.hpp"

#include "context/build_info.hpp"
#include "core/profile/profile.hpp"
#include "corrections/book_store.hpp"
#include "corrections/result_corrections.hpp"
#include "store/profile_store.hpp"
#include "store/results.hpp"

namespace kiv {

json::Value login_startup_status_to_json(const LoginStartupStatus& status) {
  return json::to_value(login_startup_json(status));
}

Result<json::Value> bootstrap_snapshot(Database& db, const BootstrapServices& services) {
  // 604800 seconds are seven days, and the comparison is strict, so a result exactly that old
  // stays. Pruning only when the database opens would miss results that pass the limit while the
  // program runs.
  if (auto s = execute(db, "DELETE FROM results WHERE created < unixepoch()-604800"); !s) return fail(s.error());
  auto records = list_recent_results(db);
  if (!records) return fail(records.error());
  json::Value history = json::Value::array();
  for (const auto& record : *records) {
    auto entry = result_history_entry(db, record);
    if (!entry) return fail(entry.error());
    history.push_back(std::move(*entry));
  }
  const Settings settings = load_settings(db);
  const Profile profile = load_profile(db.handle());
  auto book = corrections::load_correction_book(db.handle());
  if (!book) return fail(book.error());

  json::Value snapshot = json::Value::object();
  snapshot["settings"] = settings_to_json_value(settings);
  snapshot["profile"] = profile_to_json_value(profile);
  snapshot["corrections"] = json::to_value(corrections::book_to_value(*book));
  snapshot["history"] = std::move(history);
  snapshot["version"] = kAppVersion;
  snapshot["build"] = kAppBuild;
  snapshot["platform"] = "windows";
  snapshot["permissions"] = services.permission_status ? services.permission_status() : json::Value::object();
  const Settings trial_settings = load_settings(db);
  snapshot["trial"] = services.build_trial_state ? services.build_trial_state(trial_settings) : json::Value::object();
  LoginStartupStatus startup;
  if (services.read_login_startup) {
    if (auto s = services.read_login_startup()) startup = *s;
  }
  snapshot["startup"] = login_startup_status_to_json(startup);
  return snapshot;
}

}  // namespace kiv
