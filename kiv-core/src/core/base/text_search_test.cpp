/*
 * Checks the text searches against std::string::find on random inputs, then pins their edge cases
 * with fixed ones.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/base/text_search.hpp"

namespace kiv::text_search {
namespace {

// The linear searches must answer exactly what the obvious quadratic ones do.
TEST(TextSearch, AgreesWithPlainSearchesOnRandomTexts) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(17);
  // So few distinct bytes make repeats and overlaps frequent, and drawing the bytes of 中 singly
  // also yields malformed UTF-8, which byte searches must handle.
  const std::string alphabet = "aab\xE4\xB8\xAD";  // a, b and the bytes of 中
  auto random_text = [&](int max) {
    std::string s;
    for (int n = std::uniform_int_distribution<int>(0, max)(rng); n > 0; --n) {
      s += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    }
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_text(40);
    const SubstringIndex index(text);
    for (int j = 0; j < 10; ++j) {
      const std::string needle = random_text(6);
      EXPECT_EQ(index.contains(needle), text.find(needle) != std::string::npos) << text << " / " << needle;
      std::vector<std::size_t> expected;
      // Pattern reports nothing for an empty needle, whereas std::string::find would match it at
      // each offset.
      if (!needle.empty()) {
        // Advancing by one keeps overlapping hits: "aa" in "aaa" is expected at 0 and 1.
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
          expected.push_back(at);
        }
      }
      std::vector<std::size_t> found;
      Pattern(needle).for_each_match(text, [&](std::size_t at) {
        found.push_back(at);
        return true;
      });
      EXPECT_EQ(found, expected) << text << " / " << needle;
      // An empty text puts the start offset 1 past the end, where both must answer npos.
      EXPECT_EQ(text_search::find(text, needle, 1), text.find(needle, 1)) << text << " / " << needle;
    }
  }
}

TEST(TextSearch, Helpers) {
  EXPECT_EQ(count_disjoint("aaaa", "aa"), 2u);
  EXPECT_EQ(count_disjoint("aaaa", ""), 0u);
  EXPECT_EQ(char_before("a中", 4), std::optional<char32_t>(U'中'));
  EXPECT_EQ(char_before("a中", 0), std::nullopt);
  EXPECT_EQ(char_at("a中", 1)->length, 3u);
  EXPECT_FALSE(char_at("a中", 4));
  EXPECT_TRUE(all_cjk("中文"));
  EXPECT_FALSE(all_cjk("中a"));
  EXPECT_FALSE(all_cjk(""));
  EXPECT_EQ(text_search::find("abc", "c", 4), std::string_view::npos);
}

}  // namespace
}  // namespace kiv::text_search
