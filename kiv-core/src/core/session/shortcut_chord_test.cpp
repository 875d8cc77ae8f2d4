#include <gtest/gtest.h>

#include <set>

#include "core/session/shortcut_chord.hpp"

namespace kiv {
namespace {

std::string canonical(std::string_view text, bool allow_bare_escape = false) {
  auto chord = parse_shortcut(text, allow_bare_escape);
  return chord ? canonical_shortcut_text(*chord) : "error: " + chord.error();
}

TEST(ShortcutChord, AcceptedChordsAndTheirCanonicalText) {
  struct Case {
    std::string_view text;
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

TEST(ShortcutChord, Refusals) {
  struct Case {
    std::string text;
    bool cancel_slot;
    std::string_view error;
  } cases[] = {
      {"Escape", false, kShortcutNeedsModifier},
      {"Space", true, kShortcutNeedsModifier},
      {"Shift+KeyA", false, kShortcutNeedsModifier},
      {"Shift+Escape", true, kShortcutNeedsModifier},
      {"Fn+Space", false, kShortcutFnOnly},
      {"fn", false, kShortcutFnOnly},
      {"Control+FN+KeyA", false, kShortcutFnOnly},
      {"Control+\xF0\x9F\x8C\x90", false, kShortcutFnOnly},
      {"Control+Fnx", false, kShortcutInvalid},
      {"Control+", false, kShortcutInvalid},
      {"+Space", false, kShortcutInvalid},
      {"Control++Space", false, kShortcutInvalid},
      {"Control+Alt", false, kShortcutInvalid},
      {"Control", false, kShortcutInvalid},
      {"Control+KeyA+KeyB", false, kShortcutInvalid},
      {"Space+Control", false, kShortcutInvalid},
      {"Control+Plus", false, kShortcutInvalid},
      {"Control+F25", false, kShortcutInvalid},
      {"Control+ContextMenu", false, kShortcutInvalid},
      {"", false, kShortcutInvalid},
      {"   ", true, kShortcutInvalid},
      {"Control+Ä", false, kShortcutInvalid},
      {std::string(46, ' ') + "Control+Alt+Space" + std::string(38, ' '), false, kShortcutTooLong},  // 101 bytes
  };
  for (const auto& c : cases) {
    auto r = parse_shortcut(c.text, c.cancel_slot);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // Exactly 100 bytes pass the length test.
  EXPECT_TRUE(parse_shortcut(std::string(45, ' ') + "Control+Alt+Space" + std::string(38, ' '), false));
}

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
  for (std::size_t k = 0; k < kShortcutKeyCount; ++k) {
    const std::string text = "shift+control+alt+super+" + std::string(shortcut_key_name(static_cast<ShortcutKey>(k)));
    auto chord = parse_shortcut(text, false);
    ASSERT_TRUE(chord) << text;
    EXPECT_EQ(canonical_shortcut_text(*chord), text);
    ids.insert(chord->identifier);
  }
  EXPECT_EQ(ids.size(), kShortcutKeyCount);
}

}  // namespace
}  // namespace kiv
