#pragma once
// Session phase rules, constraint review and profile learning.
#include <cstdint>
#include <vector>

#include "writing.hpp"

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
  std::vector<Vote> votes;               // oldest first, at most 300
  std::vector<Rule> rules;               // at most one per scope
  std::vector<std::vector<Rule>> undo;   // oldest first, at most 20
  bool operator==(const Profile&) const = default;
};

}  // namespace kiv
