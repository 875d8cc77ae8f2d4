#pragma once
// Unicode services on ICU, always with the root locale: normalisation,
// case mapping, grapheme clusters and character properties.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::unicode {

// NFC form of valid UTF-8 text.
std::string nfc(std::string_view text);

// Full lower-casing with the root locale ("İ" becomes "i̇", final sigma
// rules apply).
std::string to_lower(std::string_view text);

// Lower-cases one character on its own (context-free; may give several
// characters, as İ does).
std::string lower_char(char32_t cp);

// Byte offsets of the extended grapheme cluster boundaries, 0 and the end
// included (an empty text gives {0}).
std::vector<std::size_t> grapheme_boundaries(std::string_view text);

// Byte offsets of the word boundaries (ICU's rules, root locale: spaces and
// punctuation between words, dictionary segmentation for Chinese), 0 and the
// end included.
std::vector<std::size_t> word_boundaries(std::string_view text);

bool is_alphabetic(char32_t cp);
// General categories Nd, Nl and No.
bool is_numeric(char32_t cp);
// General categories Mn, Mc and Me.
bool is_mark(char32_t cp);

}  // namespace kiv::unicode
