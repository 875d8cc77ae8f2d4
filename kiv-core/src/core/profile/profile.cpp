/*
 * Learns one layout per scene from the user's votes and stores the whole profile as JSON.
 * record_feedback adds a vote and, when it changes the rules, first saves the old ones as a
 * snapshot that undo_learning can bring back. The counter `revision` moves with each of these
 * changes, `learned_revision` only when the rules are replaced or cleared. One builder feeds both
 * JSON outputs, and ProfileReader reads the same keys back, reporting the first error it meets.
 */
#include "core/profile/profile.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace kiv {

namespace {
// Revisions only move forward: a stored revision at the top of the range
// stays there instead of wrapping to 0.
void advance_revision(std::uint64_t& revision) {
  if (revision != std::numeric_limits<std::uint64_t>::max()) ++revision;
}
}  // namespace

// Returns whether the rules changed, not whether the vote was kept. False means either that
// remember was off and nothing was touched, or that the vote was stored but its rule already
// stood. Both failures return before any change.
Result<bool> record_feedback(Profile& profile, std::int64_t result_id, Scene scene, Layout layout, bool remember) {
  if (!remember) return false;
  if (!profile.learning) return fail("learning is paused");
  // Only votes still held are compared, so a result whose vote was trimmed or cleared can be voted
  // on again.
  if (std::ranges::any_of(profile.votes, [&](const Vote& v) { return v.result == result_id; })) {
    return fail("feedback already recorded for this result");
  }
  if (profile.votes.size() >= kMaxVotes) {
    // Makes room for one more vote by dropping the oldest. A loaded profile may hold more than the
    // limit: with kMaxVotes + 2 votes this erases 3, and the push below brings the list to exactly
    // kMaxVotes.
    profile.votes.erase(profile.votes.begin(), profile.votes.begin() + (profile.votes.size() - kMaxVotes + 1));
  }
  profile.votes.push_back({result_id, scene, layout});
  advance_revision(profile.revision);

  // Counts the unbroken run of newest votes for this layout in this scene. Votes of other scenes
  // are skipped, a different layout ends the run: A, B, B gives 2 for B. The vote just added makes
  // it at least 1.
  std::uint64_t evidence = 0;
  for (auto it = profile.votes.rbegin(); it != profile.votes.rend(); ++it) {
    if (it->scope != scene) continue;
    if (it->layout != layout) break;
    ++evidence;
  }
  // A rule that already says this is left alone, its evidence included. No snapshot is taken, so
  // each undo step stands for a real change.
  if (std::ranges::any_of(profile.rules, [&](const Rule& r) { return r.scope == scene && r.layout == layout; })) {
    return false;
  }
  advance_revision(profile.learned_revision);
  // Must come before the rules are edited below, because undo_learning puts back exactly this
  // copy. The newest snapshot is at the back, so trimming takes from the front.
  profile.undo.push_back(profile.rules);
  if (profile.undo.size() > kMaxUndoSnapshots) {
    profile.undo.erase(profile.undo.begin(), profile.undo.begin() + (profile.undo.size() - kMaxUndoSnapshots));
  }
  // Removing the scene's old rule first keeps one rule per scene. There is no minimum of evidence:
  // a single vote for a new layout replaces the rule.
  std::erase_if(profile.rules, [&](const Rule& r) { return r.scope == scene; });
  profile.rules.push_back({scene, layout, evidence});
  return true;
}

// Takes back one rule change per call, whether or not learning is paused. With no snapshot left it
// returns false and changes nothing.
bool undo_learning(Profile& profile) {
  if (profile.undo.empty()) return false;
  profile.rules = std::move(profile.undo.back());
  profile.undo.pop_back();
  // Without this, votes from before the undo would still count as evidence and block new feedback
  // on the same results.
  profile.votes.clear();
  advance_revision(profile.learned_revision);
  advance_revision(profile.revision);
  return true;
}

void forget_learning(Profile& profile) {
  // Has to be tested before the rules are cleared. With no rules nothing learned changes, so only
  // `revision` moves. The learning and personalization switches are left as they are.
  if (!profile.rules.empty()) advance_revision(profile.learned_revision);
  profile.rules.clear();
  profile.votes.clear();
  profile.undo.clear();
  advance_revision(profile.revision);
}

namespace {

json::Ordered rule_json(const Rule& r) {
  json::Ordered o = json::Ordered::object();
  o["scope"] = word(r.scope);
  o["layout"] = word(r.layout);
  o["evidence"] = r.evidence;
  return o;
}

json::Ordered rules_json(const std::vector<Rule>& rules) {
  json::Ordered a = json::Ordered::array();
  for (const auto& r : rules) a.push_back(rule_json(r));
  return a;
}

}  // namespace

namespace {
// ProfileReader requires every key written here, so a key added or renamed on one side must follow
// on the other, and a newly required key makes older stored profiles unreadable.
json::Ordered profile_object(const Profile& profile) {
  json::Ordered o = json::Ordered::object();
  o["learned_revision"] = profile.learned_revision;
  o["revision"] = profile.revision;
  o["learning"] = profile.learning;
  o["personalization"] = profile.personalization;
  json::Ordered votes = json::Ordered::array();
  for (const auto& v : profile.votes) {
    json::Ordered e = json::Ordered::object();
    e["result"] = v.result;
    e["scope"] = word(v.scope);
    e["layout"] = word(v.layout);
    votes.push_back(std::move(e));
  }
  o["votes"] = std::move(votes);
  o["rules"] = rules_json(profile.rules);
  json::Ordered undo = json::Ordered::array();
  // Each snapshot is a full list of rules, so `undo` is an array of arrays, oldest first.
  for (const auto& snapshot : profile.undo) undo.push_back(rules_json(snapshot));
  o["undo"] = std::move(undo);
  return o;
}
}  // namespace

std::string profile_to_json(const Profile& profile) { return json::write(profile_object(profile)); }

json::Value profile_to_json_value(const Profile& profile) { return json::to_value(profile_object(profile)); }

json::Value rules_to_json_value(const std::vector<Rule>& rules) { return json::to_value(rules_json(rules)); }

namespace {

// Reading the stored profile: a repeated key keeps its last value (the parsed
// value already did that), unknown keys are ignored, nothing is optional.
class ProfileReader {
 public:
  // Reading goes on after most errors with filler values, which saves a check after each field.
  // The half-filled profile never gets out, because error_ is tested before it is returned.
  Result<Profile> read(const json::Value& root) {
    const json::Value* o = object(root, "profile");
    Profile p;
    if (o) {
      p.learned_revision = u64(*o, "learned_revision");
      p.revision = u64(*o, "revision");
      p.learning = boolean(*o, "learning");
      p.personalization = boolean(*o, "personalization");
      if (const auto* votes = array(*o, "votes")) {
        for (const auto& e : *votes) {
          const json::Value* v = object(e, "vote");
          // object() has already set the error, so leaving the loop early still makes the whole
          // read fail.
          if (!v) break;
          p.votes.push_back({i64(*v, "result"), scene(*v, "scope"), layout(*v, "layout")});
        }
      }
      p.rules = rules(*o, "rules");
      if (const auto* undo = array(*o, "undo")) {
        for (const auto& snapshot : *undo) {
          if (!snapshot.is_array()) {
            set_error("invalid type: expected an array of rules in `undo`");
            break;
          }
          p.undo.push_back(rules_of(snapshot));
        }
      }
    }
    if (!error_.empty()) return fail(error_);
    return p;
  }

 private:
  // The first message wins. If `revision` is missing and `votes` is no array, only the missing
  // field is reported, since it is read earlier.
  void set_error(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

  // A null result means that the error is set. Otherwise the pointer leads into the parsed value
  // and is valid only while that lives. A JSON null counts as a wrong type, not as a missing
  // field.
  const json::Value* member(const json::Value& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end()) {
      set_error(fmt::format("missing field `{}`", key));
      return nullptr;
    }
    if (it->is_null()) {
      set_error(fmt::format("invalid type: null for `{}`", key));
      return nullptr;
    }
    return &*it;
  }

  const json::Value* object(const json::Value& v, const char* what) {
    if (v.is_object()) return &v;
    set_error(fmt::format("invalid type: {}, expected a {} object", json::type_name(v), what));
    return nullptr;
  }

  const json::Value* array(const json::Value& o, const char* key) {
    const json::Value* v = member(o, key);
    if (v && !v->is_array()) {
      set_error(fmt::format("invalid type: {}, expected an array for `{}`", json::type_name(*v), key));
      return nullptr;
    }
    return v;
  }

  std::uint64_t u64(const json::Value& o, const char* key) {
    const json::Value* v = member(o, key);
    // This 0 is only a filler; error_ tells it apart from a stored 0.
    if (!v) return 0;
    auto n = json::Reader::as_u64(*v, key);
    if (!n) set_error(n.error());
    return n.value_or(0);
  }

  std::int64_t i64(const json::Value& o, const char* key) {
    const json::Value* v = member(o, key);
    if (!v) return 0;
    auto n = json::Reader::as_i64(*v, key);
    if (!n) set_error(n.error());
    return n.value_or(0);
  }

  bool boolean(const json::Value& o, const char* key) {
    const json::Value* v = member(o, key);
    if (!v) return false;
    if (!v->is_boolean()) {
      set_error(fmt::format("invalid type: {}, expected a boolean for `{}`", json::type_name(*v), key));
      return false;
    }
    return v->get<bool>();
  }

  // The parser is passed in so that Scene and Layout share the same checks. E{} is returned only
  // after an error was set.
  template <class E>
  E word_member(const json::Value& o, const char* key, std::optional<E> (*parse)(std::string_view)) {
    const json::Value* v = member(o, key);
    if (!v) return E{};
    if (!v->is_string()) {
      set_error(fmt::format("invalid type: {}, expected a string for `{}`", json::type_name(*v), key));
      return E{};
    }
    const auto& text = v->get_ref<const std::string&>();
    auto parsed = parse(text);
    if (!parsed) {
      set_error(fmt::format("unknown variant `{}` for `{}`", text, key));
      return E{};
    }
    return *parsed;
  }

  Scene scene(const json::Value& o, const char* key) { return word_member<Scene>(o, key, parse_scene); }
  Layout layout(const json::Value& o, const char* key) { return word_member<Layout>(o, key, parse_layout); }

  std::vector<Rule> rules_of(const json::Value& a) {
    std::vector<Rule> out;
    for (const auto& e : a) {
      const json::Value* r = object(e, "rule");
      if (!r) break;
      // Braced values are evaluated left to right, so with several bad fields the one for `scope`
      // is reported first.
      out.push_back({scene(*r, "scope"), layout(*r, "layout"), u64(*r, "evidence")});
    }
    return out;
  }

  std::vector<Rule> rules(const json::Value& o, const char* key) {
    const json::Value* a = array(o, key);
    return a ? rules_of(*a) : std::vector<Rule>{};
  }

  // Empty means no error so far; read() relies on this to decide between failure and success.
  std::string error_;
};

}  // namespace

Result<Profile> read_profile(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  // A fresh reader for each call, so no error is carried over from an earlier read.
  return ProfileReader().read(*root);
}

}  // namespace kiv
