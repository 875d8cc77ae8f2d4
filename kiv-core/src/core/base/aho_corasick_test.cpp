/*
 * Checks the automaton against a brute-force search that is simple enough to be read as the
 * specification. Both helpers turn their results into the same list of (pattern, start, end)
 * tuples, so one comparison covers the matches and their order. Hand-written cases fix the
 * reporting order, the refusal of empty patterns and early stopping. A random test then compares
 * the two searches on small alphabets, and a last one holds the tables of a very large pattern set
 * under a memory limit.
 */
#include "core/base/aho_corasick.hpp"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

namespace kiv {
namespace {

using Match = std::tuple<std::size_t, std::size_t, std::size_t>;  // pattern, start, end

// The callback returns true each time, so the search runs to the end of the text.
std::vector<Match> automaton_matches(const AhoCorasick& ac, std::string_view text) {
  std::vector<Match> out;
  ac.for_each_match(text, [&](std::size_t p, std::size_t s, std::size_t e) {
    out.emplace_back(p, s, e);
    return true;
  });
  return out;
}

// Every occurrence of every pattern, ordered as the automaton reports them:
// by end, longer first, then by pattern number.
std::vector<Match> naive_matches(const std::vector<std::string>& patterns, std::string_view text) {
  std::vector<Match> out;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    // Adding the length to `s`, rather than subtracting it from the text size, avoids unsigned
    // wrap-around when the pattern is longer than the text; the loop then runs zero times.
    for (std::size_t s = 0; s + patterns[p].size() <= text.size(); ++s) {
      if (text.substr(s, patterns[p].size()) == patterns[p]) out.emplace_back(p, s, s + patterns[p].size());
    }
  }
  std::sort(out.begin(), out.end(), [](const Match& a, const Match& b) {
    if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b);
    // At equal ends the smaller start is the longer match, so this puts longer patterns first.
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    return std::get<0>(a) < std::get<0>(b);
  });
  return out;
}

TEST(AhoCorasick, ReportsOverlappingAndNestedMatches) {
  const std::vector<std::string> patterns = {"he", "she", "his", "hers", "e", "she"};
  auto ac = AhoCorasick::build(patterns);
  ASSERT_TRUE(ac) << ac.error();
  EXPECT_EQ(automaton_matches(*ac, "ushers"), naive_matches(patterns, "ushers"));
  // "she" twice (patterns 1 and 5, lower number first), then "he", then "e".
  const std::vector<Match> expected = {{1, 1, 4}, {5, 1, 4}, {0, 2, 4}, {4, 3, 4}, {3, 2, 6}};
  // The literal list pins the order itself; the comparison above would also pass if both searches
  // shared the same mistake.
  EXPECT_EQ(automaton_matches(*ac, "ushers"), expected);
}

TEST(AhoCorasick, RefusesEmptyPatternsAndHandlesNoPatterns) {
  auto empty = AhoCorasick::build(std::vector<std::string>{"a", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "empty pattern");
  // An empty pattern list is valid input, unlike an empty pattern: the build succeeds and the
  // search reports nothing.
  auto none = AhoCorasick::build(std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(automaton_matches(*none, "anything").empty());
}

TEST(AhoCorasick, StopsWhenTheCallbackSaysSo) {
  // The pattern vector is a temporary that is gone before the search below; the automaton's tables
  // hold only numbers, not references to the pattern text.
  auto ac = AhoCorasick::build(std::vector<std::string>{"a"});
  ASSERT_TRUE(ac);
  int calls = 0;
  // The first call returns true and the second false, so two of the four possible matches are
  // seen.
  ac->for_each_match("aaaa", [&](std::size_t, std::size_t, std::size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

// Random small alphabets force deep failure chains, shared prefixes,
// patterns inside patterns and repeated patterns; high bytes check that no
// byte is treated as signed.
TEST(AhoCorasick, AgreesWithNaiveSearchOnRandomInputs) {
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(20261217);
  const std::string alphabets[] = {"ab", "abc", "a\xE4\xB8\xAD\xFF", "abcdefghij"};
  for (int round = 0; round < 400; ++round) {
    const std::string& alpha = alphabets[round % 4];
    std::uniform_int_distribution<std::size_t> pick(0, alpha.size() - 1);
    std::uniform_int_distribution<int> count(1, 40);
    // A length of at least 1 keeps build from refusing the set for an empty pattern.
    std::uniform_int_distribution<int> length(1, 8);
    std::vector<std::string> patterns(static_cast<std::size_t>(count(rng)));
    for (auto& p : patterns) {
      const int n = length(rng);
      // Characters are picked byte by byte, so the third alphabet yields broken UTF-8 as well,
      // which a byte-level search must handle.
      for (int i = 0; i < n; ++i) p.push_back(alpha[pick(rng)]);
    }
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 300)(rng);
    for (int i = 0; i < n; ++i) text.push_back(alpha[pick(rng)]);
    auto ac = AhoCorasick::build(patterns);
    ASSERT_TRUE(ac) << ac.error();
    ASSERT_EQ(automaton_matches(*ac, text), naive_matches(patterns, text)) << "round " << round;
    std::vector<std::size_t> first;
    // string::find returns npos for an absent pattern, the same value first_occurrences promises.
    for (const auto& p : patterns) first.push_back(text.find(p));
    ASSERT_EQ(ac->first_occurrences(text), first) << "round " << round;
  }
}

TEST(AhoCorasick, LargeBookStaysSparse) {
  // 10,000 distinct patterns of 160 three-byte characters: the worst case of
  // a correction book. Dense 256-way rows would need gigabytes here.
  std::mt19937 rng(7);
  // Every code point in this range takes exactly three UTF-8 bytes, which the hand encoding below
  // relies on.
  std::uniform_int_distribution<int> cp(0x4E00, 0x9FFF);
  std::vector<std::string> patterns(10000);
  for (auto& p : patterns) {
    for (int i = 0; i < 160; ++i) {
      const int c = cp(rng);
      p.push_back(static_cast<char>(0xE0 | (c >> 12)));
      p.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      p.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  auto ac = AhoCorasick::build(patterns);
  ASSERT_TRUE(ac) << ac.error();
  // With up to 10,000 × 480 = 4.8 million nodes, 200 MiB leaves about 43 bytes for each.
  EXPECT_LT(ac->memory_bytes(), std::size_t{200} << 20);
  const std::string text = "前" + patterns[1234] + patterns[42] + "后";
  // "前" takes 3 bytes, so the first match covers 3 to 483 and the second 483 to 963.
  const std::vector<Match> expected = {{1234, 3, 3 + 480}, {42, 3 + 480, 3 + 960}};
  EXPECT_EQ(automaton_matches(*ac, text), expected);
}

}  // namespace
}  // namespace kiv
