/*
 * Stores layout feedback on a result and changes the profile's switches. Both functions hold the
 * database lock while they load, change and write the profile, so no other holder of the lock can
 * slip in between.
 */
#include "corrections/layout_feedback.hpp"

#include <algorithm>

#include "store/kv.hpp"
#include "store/profile_store.hpp"
#include "store/results.hpp"

namespace kiv {

Result<json::Value> learn_from_feedback(AppState& state, std::int64_t id, Layout layout, bool remember) {
  auto db = state.database.lock();
  auto result = load_result(*db, id);
  if (!result) return fail(result.error());
  // Checked first, so an unfinished result never reaches the profile.
  if (std::find(result->risks.begin(), result->risks.end(), "unrefined") != result->risks.end()) {
    return fail(std::string(kUnrefinedCannotTeach));
  }
  if (result->feedback) return fail(std::string(kFeedbackAlreadyRecorded));
  auto profile = load_profile_checked(db->handle());
  if (!profile) return fail(profile.error());
  auto learned = record_feedback(*profile, result->id, result->scene, layout, remember);
  if (!learned) return fail(learned.error());
  // A one-time choice leaves the flag false, so the same result can still be remembered later.
  result->feedback = remember;

  // Opened after every refusal. Vote and flag belong together: a stored vote without the flag
  // could be cast again.
  auto tx = Transaction::begin(*db);
  if (!tx) return fail(tx.error());
  if (auto s = store_profile(db->handle(), *profile); !s) return fail(s.error());
  if (auto s = update_result(*db, *result); !s) return fail(s.error());
  if (auto s = tx->commit(); !s) return fail(s.error());
  return json::Value(*learned);
}

Result<json::Value> profile_action(AppState& state, const std::string& action, std::optional<bool> value) {
  // A missing value counts as off, so "learning" without one switches learning off.
  const bool on = value.value_or(false);
  auto db = state.database.lock();
  auto profile = load_profile_checked(db->handle());
  if (!profile) return fail(profile.error());
  if (action == "undo") {
    (void)undo_learning(*profile);
  } else if (action == "forget") {
    forget_learning(*profile);
  } else if (action == "learning") {
    profile->learning = on;
  } else if (action == "personalization") {
    profile->personalization = on;
  } else {
    return fail(std::string(kInvalidProfileAction));
  }
  if (auto s = write_kv(*db, kProfileKey, profile_to_json(*profile)); !s) return fail(s.error());
  return json::Value(nullptr);
}

}  // namespace kiv
