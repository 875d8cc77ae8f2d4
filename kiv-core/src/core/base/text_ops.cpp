/*
 * Filters or tests UTF-8 text one code point at a time through utf8::for_each, and prints raw
 * bytes as hexadecimal.
 */
#include "core/base/text_ops.hpp"

#include "core/base/chinese_numerals.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"

namespace kiv {

std::string normalize_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  utf8::for_each(text, [&](char32_t cp, std::size_t pos, std::size_t len) {
    // A zero char means no match. That works as a flag because 零 yields the character '0' (0x30),
    // which is not zero.
    if (char d = chinese_digit(cp)) {
      out.push_back(d);
    } else if (unicode::is_alphabetic(cp) || unicode::is_numeric(cp)) {
      out.append(text.substr(pos, len));
    }
  });
  return out;
}

std::string take_chars(std::string_view text, std::size_t n) { return std::string(utf8::take_chars(text, n)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xAB gives 'a' from 0xAB >> 4 = 10, then 'b' from 0xAB & 0x0F = 11.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

bool has_control_chars(std::string_view text) {
  bool found = false;
  utf8::for_each(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) found = true;
  });
  return found;
}

}  // namespace kiv
