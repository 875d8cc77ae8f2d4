// The exchange file and the import merge: an accepted file is within the
// limits and holds valid phrases; a merge yields a valid book and a second
// merge of the same file adds nothing.
#include "core/corrections/corrections.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kiv;
using namespace kiv::corrections;

std::size_t alias_count(std::span<const Group> groups) {
  std::size_t n = 0;
  for (const auto& g : groups) n += g.aliases.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The file, then (after a NUL) the book it is imported into.
  const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  auto exchange = import_corrections_file(parts[0]);
  if (!exchange) return 0;
  fuzz::check(parts[0].size() <= kMaxExchangeBytes, "at most 16 MiB");
  fuzz::check(exchange->groups.size() <= kMaxGroups && alias_count(exchange->groups) <= kMaxAliases,
              "an accepted file is within the limits");
  fuzz::check(exchange->schema_version == kExchangeSchemaVersion, "only the known version is accepted");
  fuzz::check(is_rfc3339_date_time(exchange->exported_at), "the export time is an RFC 3339 date-time");
  for (const auto& g : exchange->groups) {
    fuzz::check(normalize_phrase(g.correct).has_value(), "accepted phrases are valid");
    for (const auto& a : g.aliases) fuzz::check(normalize_phrase(a.wrong).has_value(), "accepted aliases are valid");
  }

  Book book;
  if (auto stored = parse_book(parts[1]); stored && normalize_book(*stored)) book = std::move(*stored);
  const Book before = book;

  auto merged = merge_correction_import(book, exchange->groups, {});
  fuzz::check(book == before, "the merge leaves the book it was given unchanged");
  if (!merged) return 0;
  fuzz::check(static_cast<bool>(validate_book(merged->book)), "a merged book is valid");
  fuzz::check(merged->book.revision == book.revision && merged->book.enabled == book.enabled,
              "the merge keeps the book's revision and switch");
  (void)import_conflict_to_json(merged->conflicts);

  auto twice = merge_correction_import(merged->book, exchange->groups, {});
  fuzz::check(twice.has_value(), "the merged book takes the same file again");
  fuzz::check(twice->added_groups == 0 && twice->added_aliases == 0 && twice->book == merged->book,
              "merging the same file twice adds nothing");

  // Every conflict resolved for the file's phrase.
  ImportChoices choices;
  for (const auto& c : merged->conflicts) choices[c.key] = c.incoming;
  if (auto taken = merge_correction_import(book, exchange->groups, choices)) {
    fuzz::check(static_cast<bool>(validate_book(taken->book)), "a merge with choices yields a valid book");
  }
  return 0;
}
