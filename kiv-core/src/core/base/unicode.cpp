/*
 * Wraps ICU for UTF-8 strings, with offsets counted in bytes. The case map and the two break
 * iterators are function-local statics, built on first use and kept until the program ends. Both
 * boundary functions go through the same helper and differ in the prototype they hand it. When ICU
 * reports an error, the text functions return the input unchanged and the boundary helper splits
 * by code point.
 */
#include "core/base/unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <memory>

#include "core/base/utf8.hpp"

namespace kiv::unicode {

std::string nfc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  norm->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

namespace {
struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  return map.get();
}
}  // namespace

std::string to_lower(std::string_view text) {
  if (text.empty()) return {};
  // Lower-casing can lengthen text: İ takes two bytes and its result three. The 16 spare bytes
  // absorb a few such cases without a second pass.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                     static_cast<int32_t>(text.size()), &status);
    // On overflow ICU still reports the full length needed, so the second attempt runs with a
    // buffer of exactly that size.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    // Cuts off the unused part of the buffer, which would otherwise remain as trailing NUL bytes.
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

std::string lower_char(char32_t cp) { return to_lower(utf8::encode(cp)); }

namespace {
// Break iterators built once; every call works on its own clone, so
// concurrent callers never share iterator state.
const icu::BreakIterator* grapheme_prototype() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A null prototype is how a failed build is passed on; boundaries then takes its fallback.
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return prototype.get();
}

const icu::BreakIterator* word_prototype() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return prototype.get();
}

// Expects valid pointers into `text` for the whole call, as the UText reads the bytes in place.
// The result starts with 0, ascends and ends at text.size().
std::vector<std::size_t> boundaries(std::string_view text, const icu::BreakIterator* prototype) {
  std::vector<std::size_t> out{0};
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(prototype ? prototype->clone() : nullptr);
  // Opening the text as UTF-8 makes the iterator's positions byte offsets, so they need no
  // conversion from UTF-16.
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status) || !it) {
    utext_close(ut);
    // Fall back to code-point boundaries.
    utf8::for_each(text, [&](char32_t, std::size_t pos, std::size_t len) { out.push_back(pos + len); });
    return out;
  }
  it->setText(ut, status);
  // Starts with next() because offset 0 is already in the list.
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  utext_close(ut);
  // Keeps the promise that the end is included even if the iterator stopped short of it.
  if (out.back() != text.size()) out.push_back(text.size());
  return out;
}
}  // namespace

std::vector<std::size_t> grapheme_boundaries(std::string_view text) { return boundaries(text, grapheme_prototype()); }

std::vector<std::size_t> word_boundaries(std::string_view text) { return boundaries(text, word_prototype()); }

bool is_alphabetic(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC); }

// Goes by general category rather than by digit value, so Ⅻ and ½ count, while 三, a letter by
// category, does not.
bool is_numeric(char32_t cp) {
  const int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_mark(char32_t cp) {
  const int8_t t = u_charType(static_cast<UChar32>(cp));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

}  // namespace kiv::unicode
