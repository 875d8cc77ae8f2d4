#pragma once
// Small text operations shared by the refinement checks, text delivery and
// the correction prompts.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiv {

// Keeps only letters and digits (Unicode alphabetic and numeric characters),
// in order; the Chinese numerals 〇零一二三四五六七八九 become ASCII digits.
std::string normalize_digits(std::string_view text);

// The first n characters of the text (all of it when it is shorter).
std::string take_chars(std::string_view text, std::size_t n);

// Sum of the texts' lengths in characters.
template <class Range>
std::size_t total_chars(const Range& texts);

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// True for U+0000–U+001F, U+007F–U+009F, U+2028 and U+2029.
bool has_control_chars(std::string_view text);

// True when every connection's protocol is "kiv_refine" or "openai_chat"
// (true for none at all).
template <class Range>
bool is_text_protocol(const Range& connections) {
  for (const auto& c : connections) {
    if (c.protocol != "kiv_refine" && c.protocol != "openai_chat") return false;
  }
  return true;
}

}  // namespace kiv

#include "core/base/utf8.hpp"

template <class Range>
std::size_t kiv::total_chars(const Range& texts) {
  std::size_t n = 0;
  for (const auto& t : texts) n += utf8::char_count(std::string_view(t));
  return n;
}
