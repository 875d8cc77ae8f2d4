/*
 * Converts between UTF-8 and UTF-16 and compares or checks text in either form. Both conversions
 * are strict: malformed input gives nullopt instead of replacement characters.
 */
#include "core/base/utf16_text.hpp"

#include "core/base/utf8.hpp"

namespace kiv {

std::optional<std::u16string> to_utf16(std::string_view text) {
  // Must precede the walk, because for_each would report malformed bytes as U+FFFD and hide the
  // error.
  if (!utf8::is_valid(text)) return std::nullopt;
  std::u16string out;
  // Enough for any input, as UTF-16 never needs more units than UTF-8 needs bytes.
  out.reserve(text.size());
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp >= 0x10000) {
      // For 😀, 0x1F600 - 0x10000 = 0xF600; the upper bits 0x3D give D83D and the lower 0x200 give
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  });
  return out;
}

std::optional<std::string> to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a low one right after it; the size test comes first to avoid
      // reading past the end.
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      u = 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    utf8::append(out, u);
  }
  return out;
}

bool is_valid_utf16(std::u16string_view text) { return to_utf8(text).has_value(); }

std::u16string normalize_breaks_to_lf(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r') {
      out.push_back(u'\n');
      // Skips the LF of a CR LF pair, so the pair yields one break.
      if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool units_match_allowing_final_lf(std::u16string_view a, std::u16string_view b) {
  if (a == b) return true;
  // One-way: "x\n" matches "x", but not with the arguments swapped.
  return a.size() == b.size() + 1 && a.starts_with(b) && a.back() == u'\n';
}

bool is_pasteable_text(std::string_view text) {
  if (!utf8::is_valid(text)) return false;
  bool ok = true;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp == U'\t' || cp == U'\n' || cp == U'\r') return;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) ok = false;
  });
  return ok;
}

}  // namespace kiv
