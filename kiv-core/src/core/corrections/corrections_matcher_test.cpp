#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/corrections/corrections.hpp"

namespace kiv::corrections {
namespace {

Book book_of(std::vector<std::pair<std::string, std::vector<std::string>>> groups) {
  Book b;
  for (auto& [correct, wrongs] : groups) {
    Group g{correct, true, {}};
    for (auto& w : wrongs) g.aliases.push_back({w, true});
    b.groups.push_back(std::move(g));
  }
  return b;
}

CorrectionIndex index_of(const Book& book) {
  auto index = build_correction_index(book);
  EXPECT_TRUE(index) << index.error();
  return index ? *index : CorrectionIndex{};
}

std::vector<CorrectionSuggestion> find(const CorrectionIndex& index, std::string_view text,
                                       std::string_view transcript = "") {
  auto r = find_corrections(index, text, transcript);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::vector<CorrectionSuggestion>{};
}

// "found→correct@start" for compact comparisons.
std::vector<std::string> brief(const std::vector<CorrectionSuggestion>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.found + "→" + s.correct + "@" + std::to_string(s.start));
  return out;
}

using Brief = std::vector<std::string>;

TEST(CorrectionMatcher, IndexFollowsTheSwitches) {
  Book book = book_of({{"GitHub", {"github"}}});
  book.enabled = false;
  auto off = build_correction_index(book);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->matcher);
  EXPECT_TRUE(find(*off, "github").empty());

  book.enabled = true;
  book.groups[0].aliases[0].enabled = false;
  auto no_alias = build_correction_index(book);
  ASSERT_TRUE(no_alias);
  EXPECT_FALSE(no_alias->matcher);

  Book mixed = book_of({{"A1", {"a1", "a2"}}, {"B1", {"b1"}}, {"C1", {"c1"}}});
  mixed.groups[0].aliases[0].enabled = false;
  mixed.groups[1].enabled = false;
  auto idx = build_correction_index(mixed);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->replacements, (std::vector<std::string>{"A1", "C1"}));
  EXPECT_EQ(brief(find(*idx, "a1 a2 b1 c1")), (Brief{"a2→A1@3", "c1→C1@9"}));

  // An invalid book is refused with its own message.
  auto bad = build_correction_index(book_of({{"A", {"x"}}, {"B", {"X"}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kConflictingAlias);
}

TEST(CorrectionMatcher, KeyFormMatching) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<std::string>>> book;
    std::string text;
    Brief expected;
  } cases[] = {
      // White-space runs and capitals in the text are kept in `found`.
      {{{"GitHub", {"git hub"}}}, "use Git  Hub now", {"Git  Hub→GitHub@4"}},
      {{{"GitHub", {"git hub"}}}, "Git\u3000 \tHub", {"Git\u3000 \tHub→GitHub@0"}},
      {{{"GitHub", {"github"}}}, "Github and GitHub", {"Github→GitHub@0"}},
      // A line break is no white-space run.
      {{{"GitHub", {"git hub"}}}, "git\nhub", {}},
      // Combining sequences are compared in NFC.
      {{{"Café", {"cafe\u0301"}}}, "a caf\u00e9!", {"caf\u00e9→Café@2"}},
      {{{"Café", {"caf\u00e9"}}}, "a cafe\u0301!", {"cafe\u0301→Café@2"}},
      // A match may not end or begin inside a grapheme cluster.
      {{{"X", {"x"}}}, "x\u0301 x", {"x→X@4"}},
      {{{"Ab", {"b"}}}, "\U0001F44D\U0001F3FBb", {"b→Ab@8"}},
      // Latin edges: not inside longer words, digits, beside "_" or marks;
      // beside Han characters and punctuation it is found.
      {{{"Git", {"git"}}}, "digital my_git git_x git2 2git", {}},
      {{{"Git", {"git"}}}, "用git提交，git。", {"git→Git@3", "git→Git@15"}},
      {{{"Git", {"git"}}}, "gitの \u0301git git\u00e9 ägit", {}},
      {{{"Git", {"git"}}}, "\U00020000git\U0003134A", {"git→Git@4"}},
      // Non-Latin edges are never tested.
      {{{"中文", {"中闻"}}}, "大中闻化", {"中闻→中文@3"}},
      {{{"Git", {"git!"}}}, "git!x", {"git!→Git@0"}},
      // Overlaps are all reported; at one start the longer comes first.
      {{{"New York", {"new york"}}, {"York City", {"york city"}}, {"New", {"nwe", "ne w"}}},
       "new york city",
       {"new york→New York@0", "york city→York City@4"}},
      {{{"NEW", {"new"}}, {"New York", {"new york"}}}, "new york", {"new york→New York@0", "new→NEW@0"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto idx = index_of(book_of(cases[i].book));
    EXPECT_EQ(brief(find(idx, cases[i].text)), cases[i].expected) << i << ": " << cases[i].text;
  }
}

TEST(CorrectionMatcher, ProtectedSpans) {
  const auto idx = index_of(book_of({{"GitHub", {"github"}}}));
  struct Case {
    std::string text;
    std::size_t found;  // how many suggestions remain
  } cases[] = {
      {"see https://github.com/x and github", 1},
      {"see HTTP://GITHUB.COM and www.github.com/a github", 1},
      {"mail me at dev.github@github.io, github", 1},
      {"run `github login` then github", 1},
      {"```\ngithub\n``` github", 1},
      {"```\ngithub", 0},  // an open fence runs to the end
      {"`github", 0},      // so does open inline code at the end
      {"`x\ngithub", 1},   // an open backquote before a line break protects nothing
      {"at /usr/share/github and github", 1},
      {"at C:\\Users\\github\\x github", 1},
      {"at ~/github github", 1},
      {"/tmp/x，github", 1},                  // a path stops at "，"
      {"张github@例子.com github", 1},        // word characters beyond ASCII
      {"see https://x.io/a\u3000github", 1},  // white space beyond ASCII ends an address
  };
  for (const auto& c : cases) EXPECT_EQ(find(idx, c.text).size(), c.found) << c.text;
}

TEST(CorrectionMatcher, MalformedTextIsSearchedSafely) {
  const auto idx = index_of(book_of({{"GitHub", {"github"}}}));
  const std::string text = "\xFFgithub \xE4\xB8 github\xC3";
  auto r = find_corrections(idx, text, "\xFE");
  ASSERT_TRUE(r) << r.error();
  for (const auto& s : *r) {
    EXPECT_EQ(s.found, "github");
    EXPECT_EQ(text.substr(s.start, s.end - s.start), "github");
  }
}

TEST(CorrectionMatcher, VerbatimRequests) {
  const auto idx = index_of(book_of({{"GitHub", {"github"}}}));
  EXPECT_TRUE(has_verbatim_request("please KEEP EXACTLY this"));
  EXPECT_TRUE(has_verbatim_request("Verbatim"));
  EXPECT_TRUE(has_verbatim_request("请原样保留"));
  EXPECT_TRUE(has_verbatim_request("逐字保留"));
  EXPECT_FALSE(has_verbatim_request("keep  exactly"));
  EXPECT_TRUE(find(idx, "github, Keep Exactly").empty());
  EXPECT_TRUE(find(idx, "github", "原样保留 github").empty());
  EXPECT_EQ(find(idx, "github", "github").size(), 1u);
}

TEST(CorrectionMatcher, SuggestionCap) {
  const auto idx = index_of(book_of({{"AB", {"ab"}}}));
  std::string text;
  for (int i = 0; i < 512; ++i) text += "ab ";
  auto ok = find_corrections(idx, text, "");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 512u);
  EXPECT_EQ(ok->back().index, 511u);
  EXPECT_EQ(ok->back().start, 511u * 3);
  text += "ab";
  auto over = find_corrections(idx, text, "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kTooManySuggestions);
}

TEST(CorrectionMatcherConcurrent, FirstUseSharesThePattern) {
  const auto idx = index_of(book_of({{"GitHub", {"github"}}}));
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(8);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back(
        [&, t] { counts[t] = find(idx, "`github` github https://github.com 用github，cafe\u0301").size(); });
  }
  for (auto& th : threads) th.join();
  for (auto n : counts) EXPECT_EQ(n, 2u);
}

TEST(CorrectionSelection, Apply) {
  const auto idx = index_of(book_of({{"New York", {"new york"}}, {"York City", {"york city"}}}));
  const std::string text = "in new york city";
  const auto list = find(idx, text);
  ASSERT_EQ(list.size(), 2u);

  struct Case {
    std::vector<std::uint64_t> selected;
    std::string expected;  // or the error
  } cases[] = {
      {{}, "in new york city"},
      {{0}, "in New York city"},
      {{1}, "in new York City"},
      {{1, 0}, std::string(kStaleSelection)},
      {{0, 0}, std::string(kInvalidSelection)},
      {{7}, std::string(kInvalidSelection)},
  };
  for (const auto& c : cases) {
    auto r = apply_correction_selection(text, list, c.selected);
    EXPECT_EQ(r ? *r : r.error(), c.expected);
  }

  // Several disjoint ones are applied in text order, whatever the selection order.
  const auto idx2 = index_of(book_of({{"GitHub", {"github"}}, {"Kiv", {"kvi"}}}));
  const std::string text2 = "kvi on github, kvi";
  const auto list2 = find(idx2, text2);
  ASSERT_EQ(list2.size(), 3u);
  EXPECT_EQ(*apply_correction_selection(text2, list2, std::vector<std::uint64_t>{2, 0, 1}), "Kiv on GitHub, Kiv");
}

TEST(CorrectionSelection, StaleSuggestions) {
  const std::string text = "中 github";
  const CorrectionSuggestion good{0, 4, 10, "github", "GitHub"};
  struct Case {
    CorrectionSuggestion s;
  } cases[] = {
      {{0, 4, 10, "gitHub", "GitHub"}},      // the text no longer reads as found
      {{0, 1, 10, "\xb8\xad github", "X"}},  // starts inside a character
      {{0, 4, 11, "github", "GitHub"}},      // beyond the end
      {{0, 4, 4, "", "GitHub"}},             // empty
  };
  EXPECT_EQ(*apply_correction_selection(text, std::vector<CorrectionSuggestion>{good}, std::vector<std::uint64_t>{0}),
            "中 GitHub");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r =
        apply_correction_selection(text, std::vector<CorrectionSuggestion>{cases[i].s}, std::vector<std::uint64_t>{0});
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), kStaleSelection) << i;
  }
  // After an edit the found stretch has moved.
  const auto idx = index_of(book_of({{"GitHub", {"github"}}}));
  const auto list = find(idx, text);
  EXPECT_EQ(apply_correction_selection("中  github", list, std::vector<std::uint64_t>{0}).error(), kStaleSelection);
}

// ---- Against a plain search ----

// The matcher's rules spelled out the slow way: every stretch between two
// grapheme cluster boundaries whose key is an enabled alias's key, unless it
// already reads as its correction or a Latin edge runs into a longer word.
bool joins_latin_word(char32_t c) {
  const bool han = (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F);
  return c == U'_' || ((unicode::is_alphabetic(c) || unicode::is_numeric(c)) && !han) || unicode::is_mark(c);
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

std::vector<CorrectionSuggestion> plain_search(const Book& book, std::string_view text) {
  std::vector<std::pair<std::string, std::string>> keys;  // alias key, correction
  for (const auto& g : book.groups) {
    if (!g.enabled) continue;
    for (const auto& a : g.aliases) {
      if (a.enabled) keys.emplace_back(match_key(a.wrong), g.correct);
    }
  }
  std::vector<CorrectionSuggestion> out;
  const auto bounds = unicode::grapheme_boundaries(text);
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    for (std::size_t j = i + 1; j < bounds.size(); ++j) {
      const std::size_t start = bounds[i], end = bounds[j];
      const std::string_view found = text.substr(start, end - start);
      const std::string key = match_key(found);
      for (const auto& [alias_key, correct] : keys) {
        if (key != alias_key || found == correct) continue;
        if (ascii_alnum(found.front()) && start > 0) {
          const auto before = code_points(text.substr(0, start));
          if (joins_latin_word(before.back())) continue;
        }
        if (ascii_alnum(found.back()) && end < text.size()) {
          if (joins_latin_word(code_points(text.substr(end)).front())) continue;
        }
        out.push_back({0, start, end, std::string(found), correct});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CorrectionSuggestion& x, const CorrectionSuggestion& y) {
    if (x.start != y.start) return x.start < y.start;
    return x.end - x.start > y.end - y.start;
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

// Random books and texts over a small alphabet that mixes the key forms
// (capitals, white-space runs, composed and decomposed é), word edges
// (digits, "_", Han, a mark) and line breaks; no protected stretch and no
// verbatim request can be spelled with it.
TEST(CorrectionMatcher, AgreesWithAPlainSearchOnRandomTexts) {
  const std::vector<std::string> phrase_parts = {"a", "b", "A", "B", "\u00e9", "e\u0301", " ", "\u3000", "中", "1"};
  const std::vector<std::string> text_parts = {"a",    "b",      "A",  "B",      "\u00e9", "e\u0301", " ",
                                               "  ",   "\u3000", "\t", "中",     "1",      "_",       "\n",
                                               "\r\n", ",",      "。", "\u0301", "\u00e4", "x"};
  std::mt19937 rng(20261217);
  auto pick = [&](const std::vector<std::string>& parts, int min, int max) {
    std::string s;
    const int n = std::uniform_int_distribution<int>(min, max)(rng);
    for (int i = 0; i < n; ++i) s += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    return s;
  };
  int compared = 0, with_matches = 0;
  for (int round = 0; round < 3000; ++round) {
    Book book;
    const int groups = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int g = 0; g < groups; ++g) {
      Group group{pick(phrase_parts, 1, 3), true, {}};
      const int aliases = std::uniform_int_distribution<int>(1, 3)(rng);
      for (int a = 0; a < aliases; ++a) group.aliases.push_back({pick(phrase_parts, 1, 4), rng() % 5 != 0});
      group.enabled = rng() % 6 != 0;
      book.groups.push_back(std::move(group));
    }
    // Phrases are trimmed and merged as the book keeps them; a random book
    // that breaks a rule (an alias of two records) is drawn again.
    if (!normalize_book(book)) continue;
    auto index = build_correction_index(book);
    ASSERT_TRUE(index) << index.error();
    const std::string text = pick(text_parts, 0, 40);
    auto found = find_corrections(*index, text, "");
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(brief(*found), brief(plain_search(book, text))) << "round " << round << ": " << text;
    ++compared;
    if (!found->empty()) ++with_matches;
  }
  // The draw must exercise the matcher, not compare empty lists.
  EXPECT_GT(compared, 1000);
  EXPECT_GT(with_matches, 250);
}

}  // namespace
}  // namespace kiv::corrections
