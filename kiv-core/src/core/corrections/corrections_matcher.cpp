// The correction matcher: finds the book's wrong spellings in a result and
// writes the corrections the user selected.
#include <re2/re2.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

#include "core/base/aho_corasick.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/corrections/corrections.hpp"

namespace kiv::corrections {

namespace {

std::unexpected<std::string> fail_with(std::string_view message) { return fail(std::string(message)); }

// Stretches never corrected: fenced code, inline code, web and e-mail
// addresses, file paths. RE2's \s and \w are ASCII-only, so the classes
// spell out Unicode White_Space and word characters.
#define KIV_WS R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"
// Both macros hold the inside of a character class without its brackets, so they can be pasted
// into [...] as well as [^...]. They are raw strings, so that \x{...} reaches RE2 as written.
#define KIV_WORD \
  R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}\x{24B6}-\x{24E9}\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})"
// The order of the alternatives matters, since RE2 takes the first one that matches at a position:
// with inline code first, the opening of "```a```" would match as an empty pair of backticks. The
// flags ignore case and let the dot cross lines. An unclosed fence runs to the end of the text.
constexpr const char* kProtectedPattern =
    "(?is)```.*?(?:```|$)"
    "|`[^`\\r\\n]*(?:`|$)"
    "|(?:https?://|www\\.)[^" KIV_WS
    "<>]+"
    "|[" KIV_WORD ".+-]+@[" KIV_WORD
    ".-]+\\.[a-z]{2,}"
    "|(?:[A-Z]:\\\\|/|~/)[^" KIV_WS "<>，。；]+(?:[/\\\\][^" KIV_WS "<>，。；]*)?";
#undef KIV_WS
#undef KIV_WORD

const RE2& protected_pattern() {
  // Function-local static: compiled once, thread-safe, shared read-only.
  static const RE2 re(kProtectedPattern);
  return re;
}

// A half-open range of byte offsets, `end` not included.
struct Span {
  std::size_t start, end;
};

// Each search starts where the last match ended, so the spans come out ordered and disjoint. The
// binary search in find_corrections() depends on that.
std::vector<Span> protected_spans(std::string_view text) {
  std::vector<Span> out;
  const RE2& re = protected_pattern();
  if (!re.ok()) return out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    // The match is a view into `text`, so the pointer difference is its byte offset.
    const auto start = static_cast<std::size_t>(match.data() - text.data());
    const std::size_t end = start + match.size();
    out.push_back({start, end});
    if (end > pos) {
      pos = end;
    } else {
      // An empty match cannot occur with this pattern; step past it anyway.
      auto d = utf8::decode(text, pos);
      pos += d ? d->length : 1;
    }
  }
  return out;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Chinese is written without blanks, so a Han neighbour says nothing about where a Latin word
// ends. This lets "kvi" be found directly between two Han characters.
bool is_han(char32_t c) { return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F); }

// A neighbour that makes a Latin spelling part of a longer word.
bool joins_word(char32_t c) {
  if (c == U'_') return true;
  if ((unicode::is_alphabetic(c) || unicode::is_numeric(c)) && !is_han(c)) return true;
  // A combining mark changes the letter before it, so a spelling followed by one is not complete.
  return unicode::is_mark(c);
}

// Steps back over UTF-8 continuation bytes to the lead byte, looking at no more than four bytes.
// Returns nothing at the start of the text, and U+FFFD when the bytes do not form one character
// ending exactly at `pos`.
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u && pos - start < 4) --start;
  auto d = utf8::decode(text, start);
  if (d && start + d->length == pos) return d->cp;
  return char32_t{0xFFFD};
}

std::optional<char32_t> char_after(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  auto d = utf8::decode(text, pos);
  return d ? d->cp : char32_t{0xFFFD};
}

// Only a spelling that starts with an ASCII letter or digit needs a word edge here; others pass at
// once. `start` must lie inside the text. The two edges are judged separately, so a mixed spelling
// may need just one of them.
bool left_edge_passes(std::string_view text, std::size_t start) {
  if (!is_ascii_alnum(text[start])) return true;
  auto c = char_before(text, start);
  return !c || !joins_word(*c);
}

bool right_edge_passes(std::string_view text, std::size_t end) {
  // `end` must be at least 1. For "kvi" the text "kvis" fails, because s joins the word, while
  // "kvi." passes.
  if (!is_ascii_alnum(text[end - 1])) return true;
  auto c = char_after(text, end);
  return !c || !joins_word(*c);
}

// One character-break iterator built once and cloned for every search:
// cheaper than building one per call, and ICU's own lazy set-up then runs
// once, inside this guarded initialisation. Null when ICU cannot build it.
const icu::BreakIterator* grapheme_prototype() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    // The NFC tables are loaded lazily too; load them here as well.
    (void)unicode::nfc("e\u0301");
    return it;
  }();
  return prototype.get();
}

// Byte offsets of the extended grapheme cluster boundaries, 0 and the end
// included.
std::vector<std::size_t> cluster_boundaries(std::string_view text) {
  std::vector<std::size_t> out{0};
  if (text.empty()) return out;
  const icu::BreakIterator* prototype = grapheme_prototype();
  // Iterating changes the iterator, so each call works on its own clone and the shared prototype
  // stays untouched.
  std::unique_ptr<icu::BreakIterator> it(prototype ? prototype->clone() : nullptr);
  UErrorCode status = U_ZERO_ERROR;
  // A UText over UTF-8 counts in bytes, so the boundaries need no conversion. It refers to the
  // bytes of `text` without copying them.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (it && U_SUCCESS(status)) it->setText(ut, status);
  // Covers a missing prototype, a failed clone and a failed set-up. The UText is closed on this
  // path too, before the other boundary routine takes over.
  if (!it || U_FAILURE(status)) {
    utext_close(ut);
    return unicode::grapheme_boundaries(text);
  }
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
    out.push_back(static_cast<std::size_t>(b));
  utext_close(ut);
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}

// The key form of a text (what match_key would give), with the text range
// of the grapheme cluster that produced each key byte.
struct KeyForm {
  // The three members stay equally long: byte i of the key came from the text range start[i] to
  // end[i].
  std::string key;
  std::vector<std::uint32_t> start;  // cluster start per key byte
  std::vector<std::uint32_t> end;    // cluster end per key byte
};

// ASCII is already in NFC, so such clusters can skip normalisation.
bool is_ascii_cluster(std::string_view cluster) {
  for (char c : cluster) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Folds the text while recording where each key byte came from. "Kv  I" gives the key "kv i" with
// starts 0, 1, 2, 4 and ends 1, 2, 4, 5: the second blank adds no byte but stretches the first
// one's range to 4.
KeyForm build_key_form(std::string_view text) {
  KeyForm f;
  f.key.reserve(text.size());
  f.start.reserve(text.size());
  f.end.reserve(text.size());
  const std::vector<std::size_t> bounds = cluster_boundaries(text);
  // Lives outside the loop because the blanks of a run are separate clusters.
  bool last_was_space = false;
  std::string normalized;
  for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
    const auto cs = static_cast<std::uint32_t>(bounds[b]);
    const auto ce = static_cast<std::uint32_t>(bounds[b + 1]);
    std::string_view cluster = text.substr(cs, ce - cs);
    if (!is_ascii_cluster(cluster)) {
      normalized = unicode::nfc(cluster);
      // `cluster` now views `normalized`, which therefore has to outlive the callback below.
      cluster = normalized;
    }
    utf8::for_each(cluster, [&](char32_t cp, std::size_t pos, std::size_t len) {
      // Line breaks are kept as they are and end a run of blanks, so a spelling with a blank does
      // not match across lines.
      if (utf8::is_white_space(cp) && cp != U'\n' && cp != U'\r') {
        if (last_was_space) {
          f.end.back() = ce;
          return;
        }
        f.key.push_back(' ');
        f.start.push_back(cs);
        f.end.push_back(ce);
        last_was_space = true;
        return;
      }
      last_was_space = false;
      if (cp >= U'A' && cp <= U'Z') {
        f.key.push_back(static_cast<char>(cp - U'A' + U'a'));
      } else {
        f.key.append(cluster, pos, len);
      }
      // One character may add several key bytes; the resize gives each new byte the range of the
      // whole cluster.
      f.start.resize(f.key.size(), cs);
      f.end.resize(f.key.size(), ce);
    });
  }
  return f;
}

// Only the text is lowered, so needles must be given in lower case. Bytes above ASCII stay
// unchanged, which lets the Chinese needles match as they are.
bool ascii_lower_contains(std::string_view text, std::initializer_list<std::string_view> needles) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto n : needles) {
    if (lowered.find(n) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool has_verbatim_request(std::string_view text) {
  return ascii_lower_contains(text, {"原样保留", "逐字保留", "verbatim", "keep exactly"});
}

Result<CorrectionIndex> build_correction_index(const Book& book) {
  // Validation comes before the `enabled` test, so an invalid book is an error even when it is
  // switched off.
  if (auto s = validate_book(book); !s) return fail(s.error());
  CorrectionIndex index;
  if (!book.enabled) return index;
  std::vector<std::string> patterns;
  for (const auto& g : book.groups) {
    if (!g.enabled) continue;
    for (const auto& a : g.aliases) {
      if (!a.enabled) continue;
      // `patterns` and `replacements` grow together, since a match reports a pattern number that
      // is used to look up the replacement.
      patterns.push_back(match_key(a.wrong));
      index.replacements.push_back(g.correct);
    }
  }
  // An index without a matcher is valid and yields no suggestions, as for a disabled book.
  if (patterns.empty()) return index;
  auto ac = AhoCorasick::build(patterns);
  if (!ac) return fail_with(kIndexFailed);
  index.matcher = std::make_shared<const AhoCorasick>(std::move(*ac));
  return index;
}

Result<std::vector<CorrectionSuggestion>> find_corrections(const CorrectionIndex& index, std::string_view text,
                                                           std::string_view transcript) {
  std::vector<CorrectionSuggestion> out;
  if (!index.matcher) return out;
  // A request in either text switches off the suggestions for the whole result.
  if (has_verbatim_request(text) || has_verbatim_request(transcript)) return out;

  const KeyForm form = build_key_form(text);
  const std::vector<Span> spans = protected_spans(text);
  // The views point into index.replacements, which does not change during the search.
  std::set<std::tuple<std::size_t, std::size_t, std::string_view>> seen;
  bool too_many = false;

  index.matcher->for_each_match(form.key, [&](std::size_t pattern, std::size_t a, std::size_t b) {
    // Drops a match that begins inside a grapheme cluster; the next line does the same for its
    // end. With x followed by U+0301, the pattern "x" ends at key byte 1, whose start equals that
    // of byte 0, so the letter is not torn from its mark.
    if (a != 0 && form.start[a - 1] == form.start[a]) return true;
    if (b != form.key.size() && form.start[b] == form.start[b - 1]) return true;
    const std::size_t start = form.start[a];
    const std::size_t end = form.end[b - 1];
    if (start >= end) return true;
    // Spans are ordered and disjoint: the first one ending after `start`
    // is the only candidate for an overlap.
    auto sp =
        std::upper_bound(spans.begin(), spans.end(), start, [](std::size_t v, const Span& x) { return v < x.end; });
    // With a protected span from 5 to 10, a match from 8 to 12 is dropped, while one from 10 to 12
    // passes because it only touches the span.
    if (sp != spans.end() && sp->start < end) return true;
    if (pattern >= index.replacements.size()) return true;
    const std::string& replacement = index.replacements[pattern];
    const std::string_view found = text.substr(start, end - start);
    // Keys ignore case, so a match can turn out to be the correct spelling already.
    if (found == replacement) return true;
    if (!left_edge_passes(text, start) || !right_edge_passes(text, end)) return true;
    if (seen.contains({start, end, std::string_view(replacement)})) return true;
    // Tested after the repeats are filtered out, so they do not use up the limit. Exactly
    // kMaxSuggestions results are allowed; one more fails the whole call instead of returning a
    // cut list.
    if (out.size() >= kMaxSuggestions) {
      too_many = true;
      return false;
    }
    seen.insert({start, end, std::string_view(replacement)});
    out.push_back({0, start, end, std::string(found), replacement});
    return true;
  });
  if (too_many) return fail_with(kTooManySuggestions);

  // Sorts by position, the longer one first at the same start. Overlapping suggestions stay in the
  // list, and apply_correction_selection() refuses them if both are selected.
  std::stable_sort(out.begin(), out.end(), [](const CorrectionSuggestion& x, const CorrectionSuggestion& y) {
    if (x.start != y.start) return x.start < y.start;
    return x.end - x.start > y.end - y.start;
  });
  // Numbered only after sorting; these numbers are the ids that a selection refers to.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].index = i;
  return out;
}

Result<std::string> apply_correction_selection(std::string_view text, std::span<const CorrectionSuggestion> suggestions,
                                               std::span<const std::uint64_t> selected) {
  if (selected.empty()) return std::string(text);
  std::vector<const CorrectionSuggestion*> chosen;
  std::set<std::uint64_t> taken;
  for (std::uint64_t id : selected) {
    // An id given twice invalidates the selection instead of being ignored.
    if (!taken.insert(id).second) return fail_with(kInvalidSelection);
    auto it = std::find_if(suggestions.begin(), suggestions.end(),
                           [&](const CorrectionSuggestion& s) { return s.index == id; });
    if (it == suggestions.end()) return fail_with(kInvalidSelection);
    chosen.push_back(&*it);
  }
  // Selections may come in any order; sorting by start lets the text be rebuilt in one pass.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const CorrectionSuggestion* x, const CorrectionSuggestion* y) { return x->start < y->start; });
  std::string out;
  out.reserve(text.size());
  std::uint64_t p = 0;
  for (const CorrectionSuggestion* s : chosen) {
    // `p` is the end of the last replacement, so ranges 0 to 5 and 3 to 8 fail at the second, as 3
    // < 5. The range tests come before substr(), which throws when its start is past the end.
    // Comparing with `found` detects a text that changed since the search.
    if (s->start < p || s->start >= s->end || s->end > text.size() || !utf8::is_char_boundary(text, s->start) ||
        !utf8::is_char_boundary(text, s->end) || text.substr(s->start, s->end - s->start) != s->found) {
      return fail_with(kStaleSelection);
    }
    // Copies the untouched text before the range. For "a kvi b" and the range 2 to 5 the result
    // grows from "a " to "a Kiv", and the tail " b" follows after the loop.
    out.append(text.substr(p, s->start - p));
    out.append(s->correct);
    p = s->end;
  }
  out.append(text.substr(p));
  return out;
}

}  // namespace kiv::corrections
