// Versions, build numbers and the "newer" rule, as tables.
#include <gtest/gtest.h>

#include <variant>

#include "updater/update_messages.hpp"
#include "updater/version_rules.hpp"

namespace kiv::updater {
namespace {

// Both tables probe the edges of the grammar; a refusal must carry the one fixed message,
// whichever part was malformed.
TEST(SemanticVersions, ReadsOnlyWellFormedVersions) {
  // "1.0.0+001" passes because leading zeros are refused only in pre-release identifiers, and the
  // last entry holds the largest 64-bit value.
  for (const char* good :
       {"0.2.6", "1.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x.7.z.92",
        "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85", "1.0.0+001", "18446744073709551615.0.0"}) {
    EXPECT_TRUE(parse_semantic_version(good)) << good;
  }
  // The entries include empty parts, leading zeros, surrounding spaces, characters outside the
  // identifier set and a number one past 64 bits. "1.2.-3" fails because cutting at the hyphen
  // leaves "1.2." with an empty third number.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ", "1.2.3-", "1.2.3+",
        "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.-3", "18446744073709551616.0.0", "1.2.3-é"}) {
    auto refused = parse_semantic_version(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "invalid semantic version") << bad;
  }
}

TEST(SemanticVersions, OrderFollowsPrecedenceThenBuildMetadata) {
  // Each ranks below the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.0+1",       "1.0.0+2",          "1.0.0+a",    "1.0.1",        "1.1.0",         "2.0.0",
      "10.0.0"};
  // Neighbours are compared in both directions, so an ordering that merely returned "less" would
  // fail. beta.2 before beta.11 shows numeric comparison: as text, "11" would come first.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_TRUE(compare_versions(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

// Unlike version numbers, these groups may have leading zeros: "007.1" reads as 7 and 1.
TEST(BuildNumbers, TwoGroupsOfDigitsWithin64Bits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t first, second;
  };
  const Case cases[] = {
      {"20261024.3018", true, 20261024, 3018},
      {"007.1", true, 7, 1},
      {"0.0", true, 0, 0},
      {"18446744073709551615.18446744073709551615", true, UINT64_MAX, UINT64_MAX},
      {"18446744073709551616.1", false, 0, 0},
      {"20261024", false, 0, 0},
      {"1.2.3", false, 0, 0},
      {"1.", false, 0, 0},
      {".1", false, 0, 0},
      {"1.a", false, 0, 0},
      {"+1.2", false, 0, 0},
      {"1 .2", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto n = parse_build_number(c.text);
    // This has to stop the test on a mismatch, since the lines after it read either the value or
    // the error according to c.ok.
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(*n, std::pair(c.first, c.second)) << c.text;
    else
      EXPECT_EQ(n.error(), "Invalid build number") << c.text;
  }
}

// The answer is either the expected decision or the expected error text. The running build stays
// the same for each row, so only the release varies.
TEST(NewerRelease, VersionFirstThenBuildNumber) {
  struct Case {
    const char* version;
    const char* build;
    std::variant<bool, std::string_view> answer;
  };
  const Case cases[] = {
      {"0.2.6", "20261024.3019", true},
      {"0.2.6", "20261024.3018", false},
      {"0.2.6", "20261023.99999", false},
      {"0.2.6", "20261025.0", true},
      {"0.2.6", "20261024", "Invalid build number"},
      {"0.2.7", "1.1", true},
      {"0.3.0", "20261024.3018", true},
      {"1.0.0", "0.0", true},
      {"0.2.5", "99999999.99999", false},  // a downgrade never wins on its build number
      {"0.2.5", "20261024.3019", false},
      {"0.1.9", "1.0", false},
  };
  for (const auto& c : cases) {
    auto newer = is_newer_release(c.version, c.build, "0.2.6", "20261024.3018");
    if (std::holds_alternative<bool>(c.answer)) {
      ASSERT_TRUE(newer) << c.version << " " << c.build << ": " << newer.error();
      EXPECT_EQ(*newer, std::get<bool>(c.answer)) << c.version << " " << c.build;
    } else {
      ASSERT_FALSE(newer) << c.version << " " << c.build;
      EXPECT_EQ(newer.error(), std::get<std::string_view>(c.answer));
    }
  }
}

// The first call fails on "0.2", which has two numbers instead of three. The second ties on the
// version, and only then is the running build number "bad" read; with a higher release version it
// would not be looked at.
TEST(NewerRelease, UnreadableRunningVersionIsItsOwnFailure) {
  auto newer = is_newer_release("0.2.7", "1.1", "0.2", "20261024.3018");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), "Invalid current version");
  auto same = is_newer_release("0.2.6", "1.1", "0.2.6", "bad");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "Invalid build number");
}

}  // namespace
}  // namespace kiv::updater
