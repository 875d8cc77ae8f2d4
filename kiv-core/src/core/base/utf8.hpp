#pragma once
// UTF-8 text handling without any locale: validation, code-point walking,
// counts in Unicode scalar values, byte offsets on character boundaries and
// the Unicode White_Space set.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::utf8 {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool is_valid(std::string_view text);

// Decodes the scalar value starting at byte `pos`. On malformed input it
// answers nullopt and never reads past the end of `text`.
struct Decoded {
  char32_t cp;
  std::size_t length;  // bytes taken
};
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `cp` (which must be a scalar value).
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Calls fn(cp, byte_offset, byte_length) for every scalar value of valid text.
// Malformed sequences are reported as U+FFFD covering one byte.
template <class Fn>
void for_each(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto d = decode(text, pos);
    if (d) {
      fn(d->cp, pos, d->length);
      pos += d->length;
    } else {
      fn(char32_t{0xFFFD}, pos, std::size_t{1});
      pos += 1;
    }
  }
}

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);

// True when `offset` is 0, the end, or the first byte of a character.
bool is_char_boundary(std::string_view text, std::size_t offset);

// Byte offset of the n-th character (the end when the text is shorter).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n);

// The first n characters (all of the text when it is shorter).
std::string_view take_chars(std::string_view text, std::size_t n);

// Unicode White_Space (25 code points).
bool is_white_space(char32_t cp);

// Trims Unicode white space at both ends / at the start / at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

}  // namespace kiv::utf8
