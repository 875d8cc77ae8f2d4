#pragma once
// The Chinese numerals of the ten digits.

namespace kiv {

// The ASCII digit of 〇 零 一 二 三 四 五 六 七 八 九; 0 for any other character.
constexpr char chinese_digit(char32_t cp) {
  switch (cp) {
    case U'〇':
    case U'零': return '0';
    case U'一': return '1';
    case U'二': return '2';
    case U'三': return '3';
    case U'四': return '4';
    case U'五': return '5';
    case U'六': return '6';
    case U'七': return '7';
    case U'八': return '8';
    case U'九': return '9';
    default: return 0;
  }
}

}  // namespace kiv
