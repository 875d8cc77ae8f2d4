#pragma once
// Session phase rules, constraint review and profile learning.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "writing.hpp"

namespace kiv {

// ---- Session phases ----

enum class SessionPhase : std::uint8_t {
  idle = 0,
  preparing = 1,
  listening = 2,
  processing = 3,
  awaiting_correction = 4,
  ready = 5,
  delivering = 6,
  completed = 7,
  cancelled = 8,
  failed = 9,
};

struct SessionState {
  std::uint64_t id = 0;
  SessionPhase phase = SessionPhase::idle;
  bool delivery_claimed = false;
  bool operator==(const SessionState&) const = default;
};

// The guarded forward move of the session. Fails with "stale session" when
// `session_id` is not the current id, and "invalid transition" when the move
// is not allowed from the current phase; a refused move changes nothing.
Status advance_session_phase(SessionState& state, std::uint64_t session_id, SessionPhase target);

// The single claim of a result's delivery: ready becomes delivering and the
// claim flag is set. Fails with "delivery already claimed" (checked first),
// "stale session" or "invalid transition".
Status claim_delivery(SessionState& state, std::uint64_t session_id);

// The phase's lower-case word ("awaiting_correction"), and the same as a
// JSON string value.
std::string_view word(SessionPhase phase);
json::Value session_phase_name(SessionPhase phase);

// ---- Output review ----

// Compares a refined text with its transcript: changed quotations, lost
// constraint words, differing numbers. Sorted distinct issue codes.
std::vector<std::string> review_constraints(std::string_view transcript, std::string_view refined);

// The ASCII number tokens of a text, line by line, list markers skipped.
std::vector<std::string> number_tokens(std::string_view text);

// One layout choice the user made for a stored result.
struct Vote {
  std::int64_t result = 0;
  Scene scope = Scene::chat;
  Layout layout = Layout::paragraph;
  bool operator==(const Vote&) const = default;
};

// A learned layout preference for one scene.
struct Rule {
  Scene scope = Scene::chat;
  Layout layout = Layout::paragraph;
  std::uint64_t evidence = 0;
  bool operator==(const Rule&) const = default;
};

// The learned writing preferences.
struct Profile {
  std::uint64_t learned_revision = 0;
  std::uint64_t revision = 0;
  bool learning = true;
  bool personalization = true;
  std::vector<Vote> votes;               // oldest first, at most 300
  std::vector<Rule> rules;               // at most one per scope
  std::vector<std::vector<Rule>> undo;   // oldest first, at most 20
  bool operator==(const Profile&) const = default;
};

inline constexpr std::size_t kMaxVotes = 300;
inline constexpr std::size_t kMaxUndoSnapshots = 20;

// Records the user's layout choice for a stored result. Without `remember`
// nothing happens (false). Answers true when a new rule was learned; fails
// with "learning is paused" or "feedback already recorded for this result",
// leaving the profile unchanged.
Result<bool> record_feedback(Profile& profile, std::int64_t result_id, Scene scene, Layout layout, bool remember);

// Restores the newest rules snapshot and clears the votes; false when there is
// no snapshot.
bool undo_learning(Profile& profile);

// Drops every rule, vote and snapshot; the two switches stay.
void forget_learning(Profile& profile);

// The stored JSON text: one compact object, keys in declared order.
std::string profile_to_json(const Profile& profile);
// The same members as a JSON value (keys in byte order).
json::Value profile_to_json_value(const Profile& profile);

// Reads the stored JSON text. Every key is required and null is refused;
// unknown keys are ignored and a repeated key keeps its last value. Any fault
// makes the whole text unreadable.
Result<Profile> read_profile(std::string_view text);

// A rules list as a JSON array of {evidence, layout, scope} objects.
json::Value rules_to_json_value(const std::vector<Rule>& rules);

}  // namespace kiv
