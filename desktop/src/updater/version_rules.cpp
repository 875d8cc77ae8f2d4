/*
 * Cuts version and build-number texts into checked parts and ranks them to decide whether a
 * release is newer than the running build. The parsers work on views of the input, refuse the
 * whole text at the first malformed part, and copy identifiers into strings, so a parsed version
 * does not depend on the text it came from. is_newer_release reads and compares both versions
 * first and turns to the build numbers only on a tie. The functions use their arguments alone and
 * share no state.
 */
#include "updater/version_rules.hpp"

#include <charconv>
#include <optional>

#include "updater/update_messages.hpp"

namespace kiv::updater {

namespace {

bool all_digits(std::string_view s) {
  // Without this test the loop would accept an empty text; parse_build_number relies on it to
  // refuse "1.", whose parts are "1" and "".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Digits only, within 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t n = 0;
  // A value beyond 64 bits comes back through ec: 18446744073709551615 is read,
  // 18446744073709551616 is refused.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A numeric part of a version: digits, no leading zero unless it is "0".
std::optional<std::uint64_t> read_version_number(std::string_view s) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  return read_u64(s);
}

// The parts are views into s, and there is at least one: "" gives one empty part, "1." gives "1"
// and "". Callers therefore meet a missing part as an empty one.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(sep, start);
    parts.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return parts;
    start = p + 1;
  }
}

std::optional<std::vector<std::string>> read_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  for (auto id : split(s, '.')) {
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // A pre-release passes true, so "01" is refused; build metadata passes false and keeps "001".
    // "0a" is not a number and passes either way.
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
  }
  return out;
}

std::string_view without_leading_zeros(std::string_view digits) {
  // The digits must not be empty. For zeros alone, such as "000", the last character is kept,
  // giving "0".
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

// Numeric identifiers compare numerically and rank below alphanumeric ones,
// which compare in ASCII order; a shorter list that is a prefix ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Without leading zeros the longer number is the larger.
      const std::string_view x = without_leading_zeros(a[i]);
      const std::string_view y = without_leading_zeros(b[i]);
      if (x.size() != y.size()) return x.size() <=> y.size();
      // At equal length, character order is numeric order, so identifiers longer than 64 bits
      // compare without conversion. Equal values, such as "001" and "1", move on to the next
      // identifier.
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  auto invalid = [] { return fail("invalid semantic version"); };
  SemanticVersion v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The plus is cut off before the hyphen is looked for, because build metadata may hold hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return invalid();
  auto major = read_version_number(numbers[0]);
  auto minor = read_version_number(numbers[1]);
  auto patch = read_version_number(numbers[2]);
  if (!major || !minor || !patch) return invalid();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The flag tells "1.2.3-" from "1.2.3": in the first, pre is one empty identifier, which
  // read_identifiers refuses.
  if (has_pre) {
    auto ids = read_identifiers(pre, true);
    if (!ids) return invalid();
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = read_identifiers(build, false);
    if (!ids) return invalid();
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above one with one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // Absent metadata is an empty list and ranks lowest by its size, so "1.0.0" is below "1.0.0+1".
  return compare_identifiers(a.build, b.build);
}

Result<std::pair<std::uint64_t, std::uint64_t>> parse_build_number(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 2) return fail(std::string(msg::kInvalidBuildNumber));
  auto first = read_u64(parts[0]);
  auto second = read_u64(parts[1]);
  if (!first || !second) return fail(std::string(msg::kInvalidBuildNumber));
  return std::pair{*first, *second};
}

Result<bool> is_newer_release(std::string_view release_version, std::string_view release_build,
                              std::string_view running_version, std::string_view running_build) {
  auto release = parse_semantic_version(release_version);
  if (!release) return fail(std::string(msg::kInvalidReleaseVersion));
  auto running = parse_semantic_version(running_version);
  if (!running) return fail(std::string(msg::kInvalidCurrentVersion));
  const auto order = compare_versions(*release, *running);
  // A version difference settles the answer before either build number is read, so a malformed
  // build number is reported only when the versions tie.
  if (order != 0) return order > 0;
  auto release_number = parse_build_number(release_build);
  if (!release_number) return fail(release_number.error());
  auto running_number = parse_build_number(running_build);
  if (!running_number) return fail(running_number.error());
  // Pairs compare by the first group, then the second: 20261025.0 is above 20261024.3018.
  return *release_number > *running_number;
}

}  // namespace kiv::updater
