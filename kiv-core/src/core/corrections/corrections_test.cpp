/*
 * Pins the rules for correction books: how phrases are normalised and keyed, which books are
 * refused and with which message, how books are merged or extended, and how they read and write as
 * JSON. Most tests walk a local table of inputs and expected results. Functions that change a book
 * in place are also compared with an untouched copy after a refusal, so a failed call must leave
 * no partial change.
 */
#include "core/corrections/corrections.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiv::corrections {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The flag switches only the group. Its aliases stay enabled even in group("Kiv", {"KVI"}, false),
// so a test that needs a disabled alias has to build the Group by hand.
Group group(std::string correct, std::vector<std::string> wrongs, bool enabled = true) {
  Group g{std::move(correct), enabled, {}};
  for (auto& w : wrongs) g.aliases.push_back({std::move(w), true});
  return g;
}

// Trimming comes before the control character test, so a tab or line feed at the ends is dropped
// while one inside refuses the phrase. The limit of 160 counts characters after NFC, not bytes or
// code points of the input.
TEST(CorrectionPhrase, Normalization) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: refused
  } cases[] = {
      {" Kiv ", "Kiv"},
      {"\u3000Kiv\t\n", "Kiv"},
      {"e\u0301", "\u00e9"},     // NFC joins: one character
      {"a  b", "a  b"},          // inner spaces stay
      {"a\u00a0b", "a\u00a0b"},  // no-break space inside is kept
      {repeat("x", 160), repeat("x", 160)},
      {repeat("x", 161), std::nullopt},
      {repeat("e\u0301", 160), repeat("\u00e9", 160)},  // counted after NFC
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\nb", std::nullopt},
      {"a\x7f"
       "b",
       std::nullopt},
      {"a\u0085b", std::nullopt},
      {"a\u2028b", std::nullopt},
      {"a\u2029b", std::nullopt},
      {"a\xFF"
       "b",
       std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = normalize_phrase(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), kInvalidPhrase);
    }
  }
}

TEST(CorrectionPhrase, MatchKey) {
  struct Case {
    std::string in, key;
  } cases[] = {
      {"a\u3000 b", "a b"},    {"GitHub", "github"}, {"\u00c4rger", "\u00c4rger"},  // only A-Z are lowered
      {"git\thub", "git hub"}, {"  a  ", " a "},                                    // no trimming
      {"a\r\n b", "a\r\n b"},                                                       // LF and CR stay and end a run
      {"A\u0308", "\u00c4"},  // NFC comes first; the composed letter is not ASCII
      {"e\u0301", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(match_key(c.in), c.key) << c.in;
}

TEST(CorrectionBook, Limits) {
  // Five aliases in each of kMaxGroups groups fill the book exactly: it passes as it is, and one
  // more alias or one more group is refused below. The numbered names keep phrases and keys
  // distinct, so no other rule can interfere.
  std::vector<Group> groups;
  for (std::size_t i = 0; i < kMaxGroups; ++i) {
    Group g{"c" + std::to_string(i), true, {}};
    for (int j = 0; j < 5; ++j) g.aliases.push_back({"w" + std::to_string(i) + "_" + std::to_string(j), true});
    groups.push_back(std::move(g));
  }
  Book book{0, true, groups};
  EXPECT_TRUE(validate_book(book));
  EXPECT_TRUE(validate_book(Book{}));

  // One alias more: the size message, before any phrase message.
  Book more_aliases = book;
  more_aliases.groups[0].aliases.push_back({"extra", true});
  more_aliases.groups[1].correct = "";
  EXPECT_EQ(validate_book(more_aliases).error(), kBookTooLarge);

  // The added group has no aliases, so the alias total stays at its limit and the group count
  // alone must refuse the book. Its blank phrase shows again that size is tested first.
  Book more_groups = book;
  more_groups.groups.push_back(group("", {}));
  EXPECT_EQ(validate_book(more_groups).error(), kBookTooLarge);

  // The faulty group stands second, behind a valid one, so the check has to go through the whole
  // list.
  Book empty_group{0, true, {group("A", {"a1"}), group("B", {})}};
  EXPECT_EQ(check_book_limits(empty_group.groups).error(), kEmptyGroup);
  // Phrase of the group is tested before its emptiness.
  EXPECT_EQ(check_book_limits(std::vector<Group>{group("\t", {})}).error(), kInvalidPhrase);
  EXPECT_EQ(check_book_limits(std::vector<Group>{group("A", {"ok", "\u2028"})}).error(), kInvalidPhrase);
}

// Correct phrases and aliases are compared differently: phrases after normalisation with capitals
// kept, aliases by match_key. So "Kiv" and "kiv" may both be groups, but "KVI" and "kvi" clash,
// even inside one group.
TEST(CorrectionBook, Uniqueness) {
  struct Case {
    std::vector<Group> groups;
    std::optional<std::string_view> error;
  } cases[] = {
      {{group("Kiv", {"kiv1"}), group("kiv", {"kiv2"})}, std::nullopt},  // phrases compare byte-exact
      {{group("Kiv", {"KVI"}), group("Other", {"kvi"})}, kConflictingAlias},
      {{group("Kiv", {"KVI", "kvi"})}, kConflictingAlias},
      {{group("Kiv", {"a"}), group(" Kiv", {"b"})}, kDuplicateGroup},              // compared normalised
      {{group("Kiv", {"git  hub"}), group("X", {"git hub"})}, kConflictingAlias},  // one key "git hub"
      // The first offence in book order decides the message.
      {{group("A", {"x"}), group("B", {"x"}), group("A", {"y"})}, kConflictingAlias},
      {{group("A", {"x"}), group("A", {"y"}), group("B", {"x"})}, kDuplicateGroup},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto s = validate_book(Book{0, true, cases[i].groups});
    if (cases[i].error) {
      ASSERT_FALSE(s) << i;
      EXPECT_EQ(s.error(), *cases[i].error) << i;
    } else {
      EXPECT_TRUE(s) << i << ": " << s.error();
    }
  }
  // Enabled flags take no part.
  Book disabled{0, false, {group("Kiv", {"KVI"}, false), group("Other", {"kvi"}, false)}};
  // Both groups and the book are off, yet the shared key "kvi" is still refused. Switching them on
  // later therefore cannot bring up a new conflict.
  EXPECT_EQ(validate_book(disabled).error(), kConflictingAlias);
}

// Merging accepts what validate_book refuses as a duplicate. " Kiv" joins "Kiv", and the merged
// group is enabled only if both were, here true and false give false. "KVI" folds into "kvi" by
// the same rule and the first spelling stays. The alias "Kiv" equals its own correction and is
// dropped; "Solo" loses its only alias that way, so the group goes too. Revision and the book's
// own switch are kept.
TEST(CorrectionBook, NormalizeMergesGroupsAndAliases) {
  Book book{7,
            false,
            {Group{"Kiv", true, {{"kvi", true}, {"K V I", false}}},
             Group{" Kiv", false, {{"KVI", false}, {"keev", true}, {"Kiv", true}}},
             Group{"Solo", true, {{" Solo ", true}}}, Group{"Other", true, {{"oth", true}}}}};
  ASSERT_TRUE(normalize_book(book));
  const Book expected{
      7,
      false,
      {Group{"Kiv", false, {{"kvi", false}, {"K V I", false}, {"keev", true}}}, Group{"Other", true, {{"oth", true}}}}};
  EXPECT_EQ(book, expected);
}

// A group that arrives without aliases is an error, unlike one such as "Solo" above that is
// emptied by normalising. An alias shared by two different phrases is refused as well, since
// merging could not tell which correction is meant: " X" is trimmed and has the key "x".
TEST(CorrectionBook, NormalizeRefusesWithoutChangingTheBook) {
  const Book empty_group{1, true, {group("A", {"a"}), group("B", {})}};
  Book b = empty_group;
  EXPECT_EQ(normalize_book(b).error(), kEmptyGroup);
  EXPECT_EQ(b, empty_group);

  const Book shared_alias{1, true, {group("A", {"x"}), group("B", {" X"})}};
  b = shared_alias;
  EXPECT_EQ(normalize_book(b).error(), kConflictingAlias);
  EXPECT_EQ(b, shared_alias);
}

// Each pair holds the wrong form first, then the correct one. " GITT " finds the stored "gitt" by
// its key, "kiev" is appended to "Kiv", and "GitHub" becomes a new group at the end. The revision
// stays 3, so this call does not advance it.
TEST(CorrectionBook, AddCorrectionPairs) {
  const Book base{3, true, {Group{"Git", true, {{"gitt", false}}}, group("Kiv", {"kvi"})}};

  Book b = base;
  ASSERT_TRUE(add_correction_pairs(
      b, std::vector<Pair>{{" GITT ", "Git"}, {"x", " x "}, {"Gitt hub", "GitHub"}, {"kiev", "Kiv"}}));
  // A pair already held as a disabled alias stays disabled; a pair of equal
  // phrases changes nothing; new forms go to their phrase's group or a new one.
  const Book expected{
      3, true, {Group{"Git", true, {{"gitt", false}}}, group("Kiv", {"kvi", "kiev"}), group("GitHub", {"Gitt hub"})}};
  EXPECT_EQ(b, expected);

  b = base;
  // The first pair would be fine alone. The second fails because "KVI" has the key of "kvi", held
  // by "Kiv", so "Fine" must not remain in the book either.
  auto r = add_correction_pairs(b, std::vector<Pair>{{"new", "Fine"}, {"KVI", "Other"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "「KVI」已属于「Kiv」，请在个人纠错中调整 / Alias already belongs to another group");
  EXPECT_EQ(b, base);

  b = base;
  EXPECT_EQ(add_correction_pairs(b, std::vector<Pair>{{"ok", "Fine"}, {"ba\td", "Fine"}}).error(), kInvalidPhrase);
  EXPECT_EQ(b, base);

  // The size limit holds for the result.
  Book full;
  // One alias per group keeps the alias total well below its limit, so only the new group for
  // "brand new" can break the size rule.
  for (std::size_t i = 0; i < kMaxGroups; ++i)
    full.groups.push_back(group("c" + std::to_string(i), {"w" + std::to_string(i)}));
  const Book before = full;
  EXPECT_EQ(add_correction_pairs(full, std::vector<Pair>{{"new", "brand new"}}).error(), kBookTooLarge);
  EXPECT_EQ(full, before);
}

TEST(CorrectionBookJson, RoundTripAndOrder) {
  // The revision is the largest unsigned 64-bit value, which a double cannot hold exactly, so a
  // detour through floating point would show. The quote and the backslash need escaping, while the
  // other characters must come out as plain UTF-8.
  const Book book{18446744073709551615u, false, {Group{"中文 \"q\"", true, {{"w\\1", false}, {"\u00e9", true}}}}};
  const std::string text = book_to_json(book);
  EXPECT_EQ(text,
            "{\"revision\":18446744073709551615,\"enabled\":false,\"groups\":[{\"correct\":\"中文 \\\"q\\\"\","
            "\"enabled\":true,\"aliases\":[{\"wrong\":\"w\\\\1\",\"enabled\":false},{\"wrong\":\"\u00e9\","
            "\"enabled\":true}]}]}");
  auto back = parse_book(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, book);
  EXPECT_EQ(book_to_json(Book{}), R"({"revision":0,"enabled":true,"groups":[]})");
}

// Unknown keys are allowed at the top level only; in a group or an alias they refuse the book. A
// repeated key is refused anywhere it is tried here, even an unknown one. The revision must be a
// plain unsigned integer: -0 and 1.5 fail, and 18446744073709551616 is one above the range.
TEST(CorrectionBookJson, ReaderRules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"( {"revision":1,"enabled":true,"groups":[],"extra":{"x":[1]}} )", true},
      {R"({"revision":1,"enabled":true,"groups":[{"correct":"a","enabled":true,"aliases":[],"x":1}]})", false},
      {R"({"revision":1,"enabled":true,"groups":[{"correct":"a","enabled":true,"aliases":[{"wrong":"b","enabled":true,"x":1}]}]})",
       false},
      {R"({"revision":1,"enabled":true,"groups":[{"correct":"a","enabled":true,"aliases":[{"wrong":"b"}]}]})", false},
      {R"({"revision":-1,"enabled":true,"groups":[]})", false},
      {R"({"revision":1.5,"enabled":true,"groups":[]})", false},
      {R"({"revision":-0,"enabled":true,"groups":[]})", false},
      {R"({"revision":18446744073709551616,"enabled":true,"groups":[]})", false},
      {R"({"revision":1,"enabled":null,"groups":[]})", false},
      {R"({"revision":1,"groups":[]})", false},
      {R"({"revision":1,"enabled":true,"groups":[],"revision":2})", false},
      {R"({"revision":1,"enabled":true,"groups":[],"x":1,"x":2})", false},
      {R"({"revision":1,"enabled":true,"groups":[{"correct":"a","correct":"b","enabled":true,"aliases":[]}]})", false},
      {R"({"revision":1,"enabled":true,"groups":[]} x)", false},
      {R"({"revision":1,"enabled":"true","groups":[]})", false},
      {R"({"revision":1,"enabled":true,"groups":{}})", false},
      {R"({"revision":1,"enabled":true,"groups":[1]})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto b = parse_book(c.text);
    EXPECT_EQ(b.has_value(), c.ok) << c.text << (b ? "" : " -> " + b.error());
  }
}

}  // namespace
}  // namespace kiv::corrections
