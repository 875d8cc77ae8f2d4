#pragma once
// Profile learning: the user's layout votes, the rules learned from them, and
// the stored profile text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/writing/writing.hpp"

namespace kiv {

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
  std::vector<Vote> votes;              // oldest first, at most 300
  std::vector<Rule> rules;              // at most one per scope
  std::vector<std::vector<Rule>> undo;  // oldest first, at most 20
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
