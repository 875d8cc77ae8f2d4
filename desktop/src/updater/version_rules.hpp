#pragma once
// Semantic Versioning 2.0.0 versions and the program's build numbers, and
// the rule that decides whether a release is newer than the running build.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::vector<std::string> build;        // build metadata identifiers
};

// Strict: no leading "v", no white space, numeric parts without leading
// zeros and within 64 bits, identifiers non-empty and of [0-9A-Za-z-].
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// The standard's precedence; when that is equal, the build metadata as a
// last key (absent lowest, identifiers compared like pre-release ones).
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Two dot-separated groups of ASCII digits, each within 64 bits (leading
// zeros allowed); otherwise "Invalid build number".
Result<std::pair<std::uint64_t, std::uint64_t>> parse_build_number(std::string_view text);

// Whether a release (`version`, `build`) is newer than the running build:
// a higher version, or the same version with a greater build number.
// "Invalid current version" or "Invalid build number" when a text does not
// read; the release's version is expected to have been checked already
// ("Invalid release version" otherwise).
Result<bool> is_newer_release(std::string_view release_version, std::string_view release_build,
                              std::string_view running_version, std::string_view running_build);

}  // namespace kiv::updater
