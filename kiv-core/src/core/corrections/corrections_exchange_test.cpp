/*
 * Exercises the import of a corrections file: reading its JSON text, checking its export time, and
 * merging its groups into a book. document() splices raw JSON pieces into a file text for the
 * reading tests, while file_group() builds groups directly so the merge tests do not go through
 * the reader. The conflict tests first merge without choices to get a preview, then merge the same
 * file again with a chosen phrase for the disputed form, and compare counters, conflicts and the
 * resulting book. A failed import or merge is compared by its error constant, so a text that
 * breaks two rules also pins down which rule is tested first.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/corrections/corrections.hpp"

namespace kiv::corrections {
namespace {

// `version` and `format` go in as raw JSON, which is why the default format carries its own
// quotes; `exported_at` and the keys are quoted here. So passing "\"1\"" gives a string where a
// number belongs, and passing "1" as the format gives a number where a string belongs.
std::string document(std::string_view groups, std::string_view exported_at = "2026-10-24T08:30:00Z",
                     std::string_view version = "1", std::string_view format = "\"kiv-personal-corrections\"") {
  return "{\"format\":" + std::string(format) + ",\"schema_version\":" + std::string(version) + ",\"exported_at\":\"" +
         std::string(exported_at) + "\",\"groups\":" + std::string(groups) + "}";
}

// The two `enabled` flags differ, so a reader that mixed up the group's flag with the alias's flag
// would be noticed.
constexpr std::string_view kOneGroup =
    R"([{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"kvi","enabled":false}]}])";

TEST(CorrectionExchange, ReadsAValidDocument) {
  // Two byte order marks and a newline precede the object, and the export time has a fraction.
  // This pins that leading marks and white space do not make a file invalid.
  const std::string text =
      "\xEF\xBB\xBF\xEF\xBB\xBF\n{\n  \"format\": \"kiv-personal-corrections\",\n  \"schema_version\": 1,\n"
      "  \"exported_at\": \"2026-10-24T08:30:00.5Z\",\n  \"groups\": " +
      std::string(kOneGroup) + "\n}\n";
  auto ex = import_corrections_file(text);
  // ASSERT ends the test here on failure; the lines below dereference the result, which is only
  // allowed when it holds a value.
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_EQ(ex->format, "kiv-personal-corrections");
  EXPECT_EQ(ex->schema_version, 1u);
  ASSERT_EQ(ex->groups.size(), 1u);
  EXPECT_EQ(ex->groups[0], (Group{"Kiv", true, {{"kvi", false}}}));

  // Groups come back as the file has them.
  auto raw = import_corrections_file(
      document(R"([{"correct":" Kiv ","enabled":true,"aliases":[{"wrong":"e\u0301","enabled":true}]}])"));
  // Reading neither trims nor composes: the blanks around Kiv stay, and e followed by U+0301 stays
  // two code points. Trimming shows up only in the merge, where " New " becomes "New".
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_EQ(raw->groups[0].correct, " Kiv ");
  EXPECT_EQ(raw->groups[0].aliases[0].wrong, "e\u0301");
}

// Each row must fail with exactly the given error, which fixes the order of the checks: structure,
// version, export time, then the content of the groups. A bad time together with an empty alias
// list reports the time. The number 4294967296 is 2^32, one more than 32 unsigned bits hold, and
// counts as an invalid file, while 0 and 2 are readable numbers and count as unsupported versions.
TEST(CorrectionExchange, Refusals) {
  struct Case {
    // Owned, because document() returns a temporary; a view of it would dangle once the array is
    // initialised.
    std::string text;
    std::string_view error;
  } cases[] = {
      // Reading rules.
      {document(kOneGroup).substr(1), kInvalidFile},
      {"[]", kInvalidFile},
      {document(kOneGroup) + " x", kInvalidFile},
      {R"({"format":"kiv-personal-corrections","schema_version":1,"exported_at":"2026-10-24T08:30:00Z","groups":[],"x":1})",
       kInvalidFile},
      {R"({"format":"kiv-personal-corrections","schema_version":1,"groups":[]})", kInvalidFile},
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"kvi","enabled":true}],"note":""}])"),
       kInvalidFile},
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"kvi","enabled":true,"x":0}]}])"),
       kInvalidFile},
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"kvi"}]}])"), kInvalidFile},
      {document(R"([{"correct":"Kiv","enabled":null,"aliases":[{"wrong":"kvi","enabled":true}]}])"), kInvalidFile},
      {document(R"([{"correct":"Kiv","enabled":true,"enabled":true,"aliases":[{"wrong":"kvi","enabled":true}]}])"),
       kInvalidFile},
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"a","wrong":"b","enabled":true}]}])"),
       kInvalidFile},
      {R"({"format":"kiv-personal-corrections","format":"kiv-personal-corrections","schema_version":1,"exported_at":"2026-10-24T08:30:00Z","groups":[]})",
       kInvalidFile},
      {document("[]", "2026-10-24T08:30:00Z", "\"1\""), kInvalidFile},
      {document("[]", "2026-10-24T08:30:00Z", "1.0"), kInvalidFile},
      {document("[]", "2026-10-24T08:30:00Z", "-1"), kInvalidFile},
      {document("[]", "2026-10-24T08:30:00Z", "4294967296"), kInvalidFile},
      {document("[]", "2026-10-24T08:30:00Z", "1", "1"), kInvalidFile},
      {"{\"format\":\"kiv-personal-corrections\",\"schema_version\":1,\"exported_at\":\"\xFF\",\"groups\":[]}",
       kInvalidFile},
      {std::string(200, '[') + std::string(200, ']'), kInvalidFile},
      // Version.
      {document("[]", "2026-10-24T08:30:00Z", "2"), kUnsupportedVersion},
      {document("[]", "2026-10-24T08:30:00Z", "0"), kUnsupportedVersion},
      {document("[]", "2026-10-24T08:30:00Z", "1", "\"KIV-PERSONAL-CORRECTIONS\""), kUnsupportedVersion},
      // The version is tested before the export time.
      {document("[]", "yesterday", "2"), kUnsupportedVersion},
      {document("[]", "yesterday"), kInvalidTimestamp},
      // Limits, after the export time.
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[]}])", "bad"), kInvalidTimestamp},
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[]}])"), kEmptyGroup},
      {document(R"([{"correct":"Kiv","enabled":true,"aliases":[{"wrong":"a\tb","enabled":true}]}])"), kInvalidPhrase},
  };
  // The row number goes into the messages because many rows share one error and their texts look
  // alike.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto ex = import_corrections_file(cases[i].text);
    // Asserted before error() is read, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(ex) << i << ": " << cases[i].text;
    EXPECT_EQ(ex.error(), cases[i].error) << i << ": " << cases[i].text;
  }
}

TEST(CorrectionExchange, SizeIsCheckedFirst) {
  // Padding with JSON white space reaches the limit exactly.
  std::string text = document("[]");
  // The subtraction is unsigned, so the text must be shorter than the limit at this point or the
  // count would wrap around.
  text.append(kMaxExchangeBytes - text.size(), ' ');
  ASSERT_EQ(text.size(), kMaxExchangeBytes);
  // The limit is inclusive: a text of exactly kMaxExchangeBytes is still read, and one more blank
  // makes it too large.
  EXPECT_TRUE(import_corrections_file(text));
  text.push_back(' ');
  EXPECT_EQ(import_corrections_file(text).error(), kFileTooLarge);
  // Even a text that is not JSON at all is refused by its size alone.
  EXPECT_EQ(import_corrections_file(std::string(kMaxExchangeBytes + 1, 'x')).error(), kFileTooLarge);

  std::string groups = "[";
  // The `<=` makes kMaxGroups + 1 groups, one above the limit. Numbering the phrases and forms
  // keeps them distinct, so repeats cannot be the reason for the refusal.
  for (std::size_t i = 0; i <= kMaxGroups; ++i) {
    if (i) groups += ",";
    groups += R"({"correct":"c)" + std::to_string(i) + R"(","enabled":true,"aliases":[{"wrong":"w)" +
              std::to_string(i) + R"(","enabled":true}]})";
  }
  groups += "]";
  // The text has to stay within kMaxExchangeBytes for this error to appear; otherwise the size
  // check would answer first with kFileTooLarge.
  EXPECT_EQ(import_corrections_file(document(groups)).error(), kBookTooLarge);
}

// Covers field ranges, the calendar and leap seconds. February 29 passes in 2000 and 2024 but not
// in 1900 or 2023. Second 60 passes only where the UTC time is 23:59: 15:59:60 at -08:00 is
// 23:59:60 UTC and passes, 08:30:60Z does not. The separator may be T, t, a blank or an
// underscore, but not a two-byte character.
TEST(CorrectionExchange, ExportTimestamp) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {"2026-10-24T08:30:00Z", true},
      {"2026-10-24 08:30:00Z", true},
      {"2026-10-24t08:30:00z", true},
      {"2026-10-24_08:30:00Z", true},
      {"2026-10-24T08:30:00.123456789Z", true},
      {"2026-10-24T08:30:00.1234567891234Z", true},
      {"2026-10-24T08:30:00+08:00", true},
      {"2026-10-24T08:30:00-23:59", true},
      {"2024-02-29T00:00:00Z", true},
      {"2000-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2016-12-31T15:59:60-08:00", true},
      {"0000-01-01T00:00:00Z", true},
      {"2026-10-24T08:30:00", false},
      {"2026-10-24T08:30:00.Z", false},
      {"2026-02-30T08:30:00Z", false},
      {"2023-02-29T08:30:00Z", false},
      {"1900-02-29T08:30:00Z", false},
      {"2026-04-31T08:30:00Z", false},
      {"2026-13-01T08:30:00Z", false},
      {"2026-00-01T08:30:00Z", false},
      {"2026-10-00T08:30:00Z", false},
      {"2026-10-24T24:00:00Z", false},
      {"2026-10-24T08:60:00Z", false},
      {"2026-10-24T08:30:61Z", false},
      {"2026-10-24T08:30:60Z", false},
      {"2026-10-24T08:30:00+24:00", false},
      {"2026-10-24T08:30:00+08:60", false},
      {"2026-10-24T08:30:00+0800", false},
      {"2026-10-24T08:30:00+08", false},
      {"2026-10-24T08:30:00Z ", false},
      {"2026-10-24\xC3\xA4"
       "08:30:00Z",
       false},
      {"26-10-24T08:30:00Z", false},
      {"2026-1-24T08:30:00Z", false},
      {"2026-10-24T8:30:00Z", false},
      {"", false},
      {"2026-10-24", false},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every row that is wrong.
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339_date_time(c.text), c.ok) << c.text;
}

// ---- Merge ----

Group file_group(std::string correct, std::vector<std::string> wrongs, bool enabled = true) {
  // `enabled` applies to the group alone; the aliases are always switched on, so a test that needs
  // a disabled alias writes the Group out in full.
  Group g{std::move(correct), enabled, {}};
  for (auto& w : wrongs) g.aliases.push_back({std::move(w), true});
  return g;
}

// Bundles the four counters of a merge so that one comparison covers them and a failure shows them
// together. The order is added groups, added aliases, duplicates, skipped.
struct Counts {
  std::uint64_t added_groups, added_aliases, duplicates, skipped;
  bool operator==(const Counts&) const = default;
};

Counts counts(const ImportMerge& m) { return {m.added_groups, m.added_aliases, m.duplicates, m.skipped}; }

// GoogleTest finds this operator through argument-dependent lookup, so it has to stay in the
// namespace of Counts; without it a failure would print raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.added_groups << "," << c.added_aliases << "," << c.duplicates << "," << c.skipped << "}";
}

TEST(CorrectionImportMerge, CountsAndPlacement) {
  // Revision 5, a disabled book and a disabled alias are values a merge could easily reset, so the
  // checks below notice if it does.
  const Book book{5, false, {Group{"Kiv", true, {{"kvi", false}}}}};

  // Nothing to import.
  auto none = merge_correction_import(book, std::vector<Group>{}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(counts(*none), (Counts{0, 0, 0, 0}));
  EXPECT_EQ(none->book, book);

  // A new phrase with three new forms.
  auto fresh = merge_correction_import(book, std::vector<Group>{file_group(" New ", {"a", "b", "c"}, false)}, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(counts(*fresh), (Counts{1, 3, 0, 0}));
  EXPECT_TRUE(fresh->conflicts.empty());
  // The phrase is trimmed, the group keeps the file's disabled flag, and it goes to the end of the
  // book.
  EXPECT_EQ(fresh->book.groups.back(), (Group{"New", false, {{"a", true}, {"b", true}, {"c", true}}}));
  // The merge leaves the revision as it was, even though it added a group.
  EXPECT_EQ(fresh->book.revision, 5u);
  EXPECT_FALSE(fresh->book.enabled);

  // A known phrase bringing one new form and one it holds: the held one keeps
  // the book's `enabled`.
  auto known = merge_correction_import(book, std::vector<Group>{file_group("Kiv", {"KVI", "keev"})}, {});
  ASSERT_TRUE(known);
  // "KVI" folds to the key "kvi", which the book holds, so it is the one duplicate; "keev" is the
  // one added alias.
  EXPECT_EQ(counts(*known), (Counts{0, 1, 1, 0}));
  EXPECT_EQ(known->book.groups, (std::vector<Group>{Group{"Kiv", true, {{"kvi", false}, {"keev", true}}}}));

  // Forms spelling their own phrase are skipped, never conflicts; repeats
  // within one phrase of the file are duplicates; a group left empty brings
  // nothing.
  auto own = merge_correction_import(
      book, std::vector<Group>{file_group("Own", {"Own", " Own", "x", "X"}), file_group("Only", {"Only"})}, {});
  ASSERT_TRUE(own);
  // "Own" and " Own" are skipped, "x" is added and "X" repeats its key, giving one duplicate.
  // "Only" is the third skipped form, and its group is not created, so just one group is added.
  EXPECT_EQ(counts(*own), (Counts{1, 1, 1, 3}));
  EXPECT_TRUE(own->conflicts.empty());
  EXPECT_EQ(own->book.groups.back(), (Group{"Own", true, {{"x", true}}}));

  // The file is checked like a book.
  EXPECT_EQ(merge_correction_import(book, std::vector<Group>{file_group("E", {})}, {}).error(), kEmptyGroup);
}

TEST(CorrectionImportMerge, FormHeldByAnotherPhrase) {
  const Book book{2, true, {file_group("P", {"form"}), file_group("Z", {"z"})}};
  const std::vector<Group> file = {file_group("Q", {"FORM"})};
  // The fields are the folded key, the spelling as the file writes it, the phrase holding the
  // form, and the phrase claiming it.
  const ImportConflict conflict{"form", "FORM", "P", "Q"};

  auto preview = merge_correction_import(book, file, {});
  ASSERT_TRUE(preview);
  // Without a choice the form stays with P and counts as skipped. Q has no other form, so it is
  // not created either.
  EXPECT_EQ(counts(*preview), (Counts{0, 0, 0, 1}));
  EXPECT_EQ(preview->conflicts, std::vector<ImportConflict>{conflict});
  EXPECT_EQ(preview->book, book);

  // Naming the holder and naming nobody come to the same thing: the book stays as it is.
  for (std::string choice : {"P", ""}) {
    auto kept = merge_correction_import(book, file, {{"form", choice}});
    ASSERT_TRUE(kept);
    EXPECT_EQ(counts(*kept), (Counts{0, 0, 0, 1})) << choice;
    EXPECT_EQ(kept->book, book) << choice;
  }

  // Moving the form to Q empties P, which disappears; Q is created at the end.
  auto moved = merge_correction_import(book, file, {{"form", "Q"}});
  ASSERT_TRUE(moved);
  EXPECT_EQ(counts(*moved), (Counts{1, 1, 0, 0}));
  // A decided conflict is still reported, so the list does not shrink once a choice is given.
  EXPECT_EQ(moved->conflicts, std::vector<ImportConflict>{conflict});
  // The moved form takes the file's spelling "FORM", not the "form" that P held.
  EXPECT_EQ(moved->book.groups, (std::vector<Group>{file_group("Z", {"z"}), file_group("Q", {"FORM"})}));

  // Into an existing group Q, keeping the rest of P.
  const Book book2{2, true, {file_group("P", {"form", "other"}), Group{"Q", false, {{"q", true}}}}};
  auto into = merge_correction_import(book2, file, {{"form", "Q"}});
  ASSERT_TRUE(into);
  EXPECT_EQ(counts(*into), (Counts{0, 1, 0, 0}));
  // The existing Q keeps its own disabled flag although the file's Q is enabled; only the alias is
  // taken over, at the end of the list.
  EXPECT_EQ(into->book.groups,
            (std::vector<Group>{file_group("P", {"other"}), Group{"Q", false, {{"q", true}, {"FORM", true}}}}));
}

TEST(CorrectionImportMerge, FormClaimedByTwoFileGroups) {
  const Book book{0, true, {}};
  const std::vector<Group> file = {file_group("P", {"form"}), file_group("Q", {"Form"})};

  auto preview = merge_correction_import(book, file, {});
  ASSERT_TRUE(preview);
  // Nobody in the book holds the form and nobody was chosen, so both claims are skipped instead of
  // the first one winning.
  EXPECT_EQ(counts(*preview), (Counts{0, 0, 0, 2}));
  EXPECT_EQ(preview->conflicts, (std::vector<ImportConflict>{{"form", "form", "", "P"}, {"form", "Form", "", "Q"}}));
  // Both file groups had nothing else, so nothing was created.
  EXPECT_TRUE(preview->book.groups.empty());

  auto chosen = merge_correction_import(book, file, {{"form", "P"}});
  ASSERT_TRUE(chosen);
  // P is created with the form, one group and one alias; the claim of Q is the one skipped.
  EXPECT_EQ(counts(*chosen), (Counts{1, 1, 0, 1}));
  // The conflict of Q now names P, which received the form earlier.
  EXPECT_EQ(chosen->conflicts, (std::vector<ImportConflict>{{"form", "form", "", "P"}, {"form", "Form", "P", "Q"}}));
  EXPECT_EQ(chosen->book.groups, std::vector<Group>{file_group("P", {"form"})});
}

TEST(CorrectionImportMerge, FormHeldByOneOfItsClaimants) {
  const Book book{0, true, {file_group("P", {"form"})}};
  const std::vector<Group> file = {file_group("P", {"form"}), file_group("Q", {"form"})};
  auto preview = merge_correction_import(book, file, {});
  ASSERT_TRUE(preview);
  // The claim of P repeats what the book has and is a duplicate; the claim of Q is skipped.
  EXPECT_EQ(counts(*preview), (Counts{0, 0, 1, 1}));
  // Once two file groups dispute a form, the holder's own claim is listed too, with P as both
  // holder and claimant.
  EXPECT_EQ(preview->conflicts, (std::vector<ImportConflict>{{"form", "form", "P", "P"}, {"form", "form", "P", "Q"}}));
  EXPECT_EQ(preview->book, book);

  auto to_q = merge_correction_import(book, file, {{"form", "Q"}});
  ASSERT_TRUE(to_q);
  // The choice takes the form from P, whose claim is now skipped. P is left without forms and
  // disappears, and Q is created.
  EXPECT_EQ(counts(*to_q), (Counts{1, 1, 0, 1}));
  EXPECT_EQ(to_q->book.groups, std::vector<Group>{file_group("Q", {"form"})});
}

TEST(CorrectionImportMerge, MergedBookTooLargeFails) {
  Book book;
  for (std::size_t i = 0; i < kMaxGroups; ++i)
    book.groups.push_back(file_group("c" + std::to_string(i), {"w" + std::to_string(i)}));
  // The file alone is well within the limits; it is the merged book, with kMaxGroups + 1 groups,
  // that is refused.
  auto r = merge_correction_import(book, std::vector<Group>{file_group("one more", {"x"})}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBookTooLarge);
}

TEST(CorrectionImportMerge, ConflictsAsJson) {
  const std::vector<ImportConflict> conflicts = {{"k", "K", "", "Q"}};
  EXPECT_EQ(json::write(import_conflict_to_json(conflicts)),
            R"([{"existing":"","incoming":"Q","key":"k","wrong":"K"}])");
  // No conflicts give an empty array, not null.
  EXPECT_EQ(json::write(import_conflict_to_json({})), "[]");
}

}  // namespace
}  // namespace kiv::corrections
