// The correction book: a phrase normalises to itself, a stored book writes
// back to text that reads equal, and a normalised book stays within the
// limits and normalises to itself.
#include "core/base/utf8.hpp"
#include "core/corrections/corrections.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace kiv;
using namespace kiv::corrections;

// Text that is refused as a phrase passes without further checks. The length is counted in
// characters, not bytes, so a phrase in a non-Latin script may take more than 160 bytes.
void check_phrase(std::string_view text) {
  auto phrase = normalize_phrase(text);
  if (!phrase) return;
  const std::size_t chars = utf8::char_count(*phrase);
  fuzz::check(chars >= 1 && chars <= kMaxPhraseChars, "a phrase holds 1 to 160 characters");
  auto again = normalize_phrase(*phrase);
  fuzz::check(again && *again == *phrase, "a normalised phrase normalises to itself");
}

// Aliases are summed over the whole book: two groups of 6000 make 12000 and break the limit,
// though neither does alone.
void check_limits(const Book& book) {
  fuzz::check(book.groups.size() <= kMaxGroups, "at most 2000 groups");
  std::size_t aliases = 0;
  for (const auto& g : book.groups) aliases += g.aliases.size();
  fuzz::check(aliases <= kMaxAliases, "at most 10000 aliases");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_phrase(text);

  auto book = parse_book(text);
  if (!book) return 0;
  // The round trip runs before any validation, so it has to hold for each book that parses,
  // including one `validate_book` would refuse.
  const std::string written = book_to_json(*book);
  auto again = parse_book(written);
  fuzz::check(again && *again == *book, "a written book reads back equal");

  if (validate_book(*book)) {
    check_limits(*book);
    for (const auto& g : book->groups) {
      check_phrase(g.correct);
      for (const auto& a : g.aliases) check_phrase(a.wrong);
    }
  }

  // Normalising works in place, so it gets a copy; `*book` stays as parsed for the comparison in
  // the refusal branch.
  Book normal = *book;
  if (normalize_book(normal)) {
    fuzz::check(static_cast<bool>(validate_book(normal)), "a normalised book is valid");
    check_limits(normal);
    for (const auto& g : normal.groups) {
      fuzz::check(!g.aliases.empty(), "a normalised group has aliases");
      for (const auto& a : g.aliases) {
        auto w = normalize_phrase(a.wrong);
        fuzz::check(w && *w == a.wrong, "normalised aliases are normal phrases");
      }
    }
    Book twice = normal;
    // The left side of && runs first, so the comparison sees `twice` after its second
    // normalisation.
    fuzz::check(normalize_book(twice) && twice == normal, "normalising a normalised book changes nothing");
  } else {
    fuzz::check(normal == *book, "a refused normalisation leaves the book unchanged");
  }
  return 0;
}
