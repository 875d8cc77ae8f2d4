/*
 * Holds the chord parser to its rules from three sides: accepted spellings compared by canonical
 * text, refused spellings compared by exact message, and a round trip over the whole key
 * enumeration. The accepted table goes through canonical(), which folds a parse result into one
 * string. The other two tests call parse_shortcut directly, because they need the error or the
 * identifier itself.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/session/shortcut_chord.hpp"

namespace kiv {
namespace {

// A refusal comes back as "error: " plus its message, which equals no expected text in the table.
// A wrongly refused chord therefore shows its reason in the failure output, and a failed result is
// not dereferenced.
std::string canonical(std::string_view text, bool allow_bare_escape = false) {
  auto chord = parse_shortcut(text, allow_bare_escape);
  return chord ? canonical_shortcut_text(*chord) : "error: " + chord.error();
}

// Spelling is loose on the way in and fixed on the way out. Case, outer white space (the bytes E3
// 80 80 are U+3000), aliases and modifier order all disappear: "Super+Alt+Control+Shift+Home"
// reads back as "shift+control+alt+super+Home", and the doubled Ctrl in "Ctrl+Ctrl+NumPlus" counts
// once.
TEST(ShortcutChord, AcceptedChordsAndTheirCanonicalText) {
  struct Case {
    std::string_view text;
    // Passed on as allow_bare_escape. Bare Escape needs it, while F19 passes bare without it.
    bool cancel_slot;
    std::string_view canonical;
  } cases[] = {
      {"Control+Alt+Space", false, "control+alt+Space"},
      {"control + alt + space", false, "control+alt+Space"},
      {"CTRL+ALT+SPACE", false, "control+alt+Space"},
      {"  Control+Alt+Space\t", false, "control+alt+Space"},
      {"\xE3\x80\x80"
       "Control+Alt+T"
       "\xE3\x80\x80",
       false, "control+alt+KeyT"},
      {"Control+Alt+KeyT", false, "control+alt+KeyT"},
      {"Escape", true, "Escape"},
      {"ESC", true, "Escape"},
      {"Control+Escape", false, "control+Escape"},
      {"F19", false, "F19"},
      {"Shift+F5", false, "shift+F5"},
      {"F24", true, "F24"},
      {"Super+Alt+Control+Shift+Home", false, "shift+control+alt+super+Home"},
      {"Option+Cmd+Up", false, "alt+super+ArrowUp"},
      {"CommandOrControl+Shift+Num7", false, "shift+control+Numpad7"},
      {"Ctrl+Ctrl+NumPlus", false, "control+NumpadAdd"},
      {"Alt+\\", false, "alt+Backslash"},
      {"Alt+`", false, "alt+Backquote"},
      {"Alt+'", false, "alt+Quote"},
      {"Alt+MediaTrackPrev", false, "alt+MediaTrackPrevious"},
      {"Alt+VolumeMute", false, "alt+AudioVolumeMute"},
      {"Alt+PauseBreak", false, "alt+Pause"},
      {"Alt+7", false, "alt+Digit7"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.text, c.cancel_slot), c.canonical) << c.text;
}

// The messages are written out instead of using the header's constants, so a changed wording fails
// here as well. The rows also fix the limits of the modifier rule: Shift alone does not carry
// KeyA, and the cancel slot admits bare Escape but neither Space nor Shift+Escape.
TEST(ShortcutChord, Refusals) {
  struct Case {
    // An owning string, because the overlong row is concatenated at run time and a view of that
    // temporary would dangle. That row has 46 + 17 + 38 = 101 bytes, so the limit applies before
    // trimming.
    std::string text;
    bool cancel_slot;
    std::string_view error;
  } cases[] = {
      {"Escape", false, "普通键需搭配修饰键；Fn可单独使用 / Add a modifier, or use Fn alone"},
      {"Space", true, "普通键需搭配修饰键；Fn可单独使用 / Add a modifier, or use Fn alone"},
      {"Shift+KeyA", false, "普通键需搭配修饰键；Fn可单独使用 / Add a modifier, or use Fn alone"},
      {"Shift+Escape", true, "普通键需搭配修饰键；Fn可单独使用 / Add a modifier, or use Fn alone"},
      {"Fn+Space", false, "Fn快捷键目前仅支持macOS / Fn requires macOS"},
      {"fn", false, "Fn快捷键目前仅支持macOS / Fn requires macOS"},
      {"Control+FN+KeyA", false, "Fn快捷键目前仅支持macOS / Fn requires macOS"},
      {"Control+\xF0\x9F\x8C\x90", false, "Fn快捷键目前仅支持macOS / Fn requires macOS"},
      {"Control+Fnx", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control+", false, "快捷键格式无效 / Invalid shortcut"},
      {"+Space", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control++Space", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control+Alt", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control+KeyA+KeyB", false, "快捷键格式无效 / Invalid shortcut"},
      {"Space+Control", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control+Plus", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control+F25", false, "快捷键格式无效 / Invalid shortcut"},
      {"Control+ContextMenu", false, "快捷键格式无效 / Invalid shortcut"},
      {"", false, "快捷键格式无效 / Invalid shortcut"},
      {"   ", true, "快捷键格式无效 / Invalid shortcut"},
      {"Control+Ä", false, "快捷键格式无效 / Invalid shortcut"},
      {std::string(46, ' ') + "Control+Alt+Space" + std::string(38, ' '), false,
       "快捷键过长 / Shortcut too long"},  // 101 bytes
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text, c.cancel_slot);
    // Ends the test at a chord that was wrongly accepted, since error() is read next.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Exactly 100 bytes pass the length test.
  EXPECT_TRUE(parse_shortcut(std::string(45, ' ') + "Control+Alt+Space" + std::string(38, ' '), false));
}

// The defaulted operator== compares the identifier too, so two spellings of one chord must agree
// in all three fields.
TEST(ShortcutChord, EqualityAndIdentifiersFollowModifiersAndKey) {
  auto a = parse_shortcut("Alt+Control+KeyT", false);
  auto b = parse_shortcut("ctrl+alt+t", false);
  auto c = parse_shortcut("ctrl+alt+shift+t", false);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(a->identifier, c->identifier);

  // Canonical texts parse back to the same chord; every key has a distinct
  // identifier.
  std::set<std::uint32_t> ids;
  // The enumerators run from 0 without gaps, so the cast reaches each key. A key added without
  // raising kShortcutKeyCount would be left out.
  for (std::size_t k = 0; k < kShortcutKeyCount; ++k) {
    // All four modifiers in canonical order: no key is refused for lacking one, and the text must
    // come back unchanged.
    const std::string text = "shift+control+alt+super+" + std::string(shortcut_key_name(static_cast<ShortcutKey>(k)));
    auto chord = parse_shortcut(text, false);
    ASSERT_TRUE(chord) << text;
    EXPECT_EQ(canonical_shortcut_text(*chord), text);
    ids.insert(chord->identifier);
  }
  // The set drops duplicates, so a smaller size means that two keys share an identifier under the
  // same modifiers.
  EXPECT_EQ(ids.size(), kShortcutKeyCount);
}

}  // namespace
}  // namespace kiv
