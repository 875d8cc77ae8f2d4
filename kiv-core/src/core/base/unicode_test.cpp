/*
 * Pins the behaviour of the UTF-8 helpers, the ICU wrappers and the small text operations, mostly
 * with tables of inputs and expected results. Expected offsets are in bytes and expected counts in
 * code points, so multi-byte characters are used to tell the two apart. One test calls the
 * grapheme code from several threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/text_ops.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"

namespace kiv {
namespace {

// The bad rows cover overlong forms, a surrogate, a value beyond Unicode's range, truncation and
// stray bytes.
TEST(Utf8, Validation) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"中文 and ümlaut 😀", true},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong slash
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE4\xB8", false},          // cut short at the end
      {"\x80", false},              // lone continuation byte
      {"ab\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
}

// 中 starts at byte 1, 😀 at 4 and b at 8, so character 2 begins at byte 4.
TEST(Utf8, CountsAndOffsets) {
  const std::string text = "a中😀b";  // 1 + 3 + 4 + 1 bytes
  EXPECT_EQ(utf8::char_count(text), 4u);
  EXPECT_EQ(utf8::byte_offset_of_char(text, 0), 0u);
  EXPECT_EQ(utf8::byte_offset_of_char(text, 2), 4u);
  // There are four characters, so index 9 is past them and is answered with the text's size.
  EXPECT_EQ(utf8::byte_offset_of_char(text, 9), text.size());
  EXPECT_TRUE(utf8::is_char_boundary(text, 4));
  // Byte 2 lies inside 中; the next check shows that an offset beyond the end is no boundary
  // either.
  EXPECT_FALSE(utf8::is_char_boundary(text, 2));
  EXPECT_FALSE(utf8::is_char_boundary(text, 99));
  EXPECT_EQ(take_chars(text, 2), "a中");
  EXPECT_EQ(take_chars(text, 0), "");
  EXPECT_EQ(take_chars(text, 40), text);
  EXPECT_EQ(total_chars(std::vector<std::string>{"中文", "ab"}), 4u);
}

// A truncated character fails to decode, yet for_each must still cover its bytes: the U+FFFD
// pieces have to add up to 3, however they are divided.
TEST(Utf8, DecodeNeverReadsPastTheEnd) {
  const std::string cut = "\xF0\x9F\x98";  // three of four bytes
  EXPECT_FALSE(utf8::decode(cut, 0).has_value());
  std::size_t seen = 0;
  utf8::for_each(cut, [&](char32_t cp, std::size_t, std::size_t len) {
    EXPECT_EQ(cp, 0xFFFDu);
    seen += len;
  });
  EXPECT_EQ(seen, cut.size());
}

TEST(Utf8, WhiteSpaceAndTrim) {
  // U+2000 to U+200A is sampled at both ends and in the middle.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : spaces) EXPECT_TRUE(utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // These characters can look blank but do not count as white space, so trimming must leave them
  // in place.
  for (char32_t cp : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}, char32_t{'a'}}) {
    EXPECT_FALSE(utf8::is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Multi-byte spaces go from both ends, while the space between the characters stays.
  EXPECT_EQ(utf8::trim("\u3000 \u0085中 文\r\n\u2029"), "中 文");
  EXPECT_EQ(utf8::trim("\u200Bx"), "\u200Bx");  // zero-width space is not white space
  EXPECT_EQ(utf8::trim(" \t "), "");
  // E3 80 are also the first two bytes of the ideographic space U+3000, so the trim must not take
  // a partial match for it.
  EXPECT_EQ(utf8::trim_end("x\xE3\x80"), "x\xE3\x80");  // malformed tail is left alone
}

// Sigma depends on its surroundings: it becomes ς at the end of ΟΔΟΣ but σ when it stands alone.
// lower_char sees one character at a time and so gives σ.
TEST(Unicode, LowerCasingUsesTheRootLocale) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HELLO World", "hello world"},
      {"İstanbul", "i\u0307stanbul"},  // never the Turkish dotless rules
      {"ΟΔΟΣ", "οδος"},                // final sigma in context
      {"Σ", "σ"},
      {"ÄÖÜ ẞ", "äöü ß"},
      {"中文ABC", "中文abc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::to_lower(c.in), c.out) << c.in;
  EXPECT_EQ(unicode::lower_char(U'İ'), "i\u0307");
  EXPECT_EQ(unicode::lower_char(U'Σ'), "σ");  // per character: no final-sigma context
}

TEST(Unicode, Nfc) {
  // The letter and its combining accent, three bytes in all, compose to one two-byte character.
  EXPECT_EQ(unicode::nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(unicode::nfc("\u212B"), "\u00c5");  // Angstrom sign
  EXPECT_EQ(unicode::nfc("中文"), "中文");
}

// Offsets count bytes: e with its accent is 1 + 2 = 3, and the thumb with its skin tone is 4 + 4 =
// 8.
TEST(Unicode, GraphemeBoundaries) {
  struct Case {
    std::string text;
    std::vector<std::size_t> bounds;
  } cases[] = {
      {"", {0}},
      {"ab", {0, 1, 2}},
      {"a\r\nb", {0, 1, 3, 4}},  // CR LF is one cluster
      {"e\u0301x", {0, 3, 4}},   // combining mark stays with its base
      {"👍🏽", {0, 8}},      // emoji with skin-tone modifier
      {"中文", {0, 3, 6}},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::grapheme_boundaries(c.text), c.bounds) << c.text;
}

// The eight threads share one prototype and clone it on each call, 1600 calls in all. Mismatches
// go into an atomic counter, which is checked on the main thread.
TEST(UnicodeConcurrent, GraphemeBoundariesFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (unicode::grapheme_boundaries("a\r\nb") != std::vector<std::size_t>{0, 1, 3, 4}) ++wrong;
      }
    });
  }
  // Joining comes before the counter is read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(unicode::is_alphabetic(U'a'));
  // Ideographs count as alphabetic although they have no case; normalize_digits relies on this to
  // keep Chinese text.
  EXPECT_TRUE(unicode::is_alphabetic(U'中'));
  EXPECT_FALSE(unicode::is_alphabetic(U'1'));
  EXPECT_TRUE(unicode::is_numeric(U'1'));
  EXPECT_TRUE(unicode::is_numeric(U'Ⅻ'));   // Nl
  EXPECT_TRUE(unicode::is_numeric(U'½'));   // No
  EXPECT_TRUE(unicode::is_numeric(U'３'));  // full-width digit
  EXPECT_FALSE(unicode::is_numeric(U'a'));
  EXPECT_TRUE(unicode::is_mark(0x0301));
  EXPECT_FALSE(unicode::is_mark(U'a'));
}

// The full-width ３ is kept because it is numeric, but it is not turned into ASCII: just the listed
// Chinese numerals are mapped.
TEST(TextOps, NormalizeDigits) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"二〇二六年 3 月", "2026年3月"},
      {"Room B-12", "RoomB12"},
      {"", ""},
      {"十百两３", "十百两３"},  // other numerals are kept as they are
      {"零一二三四五六七八九", "0123456789"},
      {"e\u0301!", "e"},  // marks are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_digits(c.in), c.out) << c.in;
}

TEST(TextOps, HexAndControlCharacters) {
  // The zero byte checks that leading zeros are written, giving two digits per byte.
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x10};
  EXPECT_EQ(hex_lower(bytes), "00ab10");
  EXPECT_EQ(hex_lower({}), "");
  EXPECT_TRUE(has_control_chars("a\tb"));
  EXPECT_TRUE(has_control_chars("a\u2028b"));
  EXPECT_TRUE(has_control_chars("\u0085"));
  // The explicit length 3 is needed, since a plain literal would end at the embedded NUL.
  EXPECT_TRUE(has_control_chars(std::string("a\0b", 3)));
  // U+00A0 is the first code point after the control range that ends at U+009F.
  EXPECT_FALSE(has_control_chars("a\u00A0b"));
  EXPECT_FALSE(has_control_chars("中文"));
}

TEST(TextOps, IsTextProtocol) {
  struct Conn {
    std::string protocol;
  };
  EXPECT_TRUE(is_text_protocol(std::vector<Conn>{}));
  EXPECT_TRUE(is_text_protocol(std::vector<Conn>{{"kiv_refine"}, {"openai_chat"}}));
  // One other protocol is enough for false, and the next check shows that the comparison is
  // case-sensitive.
  EXPECT_FALSE(is_text_protocol(std::vector<Conn>{{"openai_chat"}, {"openai_audio"}}));
  EXPECT_FALSE(is_text_protocol(std::vector<Conn>{{"OpenAI_chat"}}));
}

}  // namespace
}  // namespace kiv
