/*
 * Turns shortcut text such as "ctrl+alt+c" into a chord of modifier bits, one key and a numeric
 * identifier, and writes a chord back in one canonical spelling. Parsing splits the text at the
 * plus signs, looks the parts up as modifiers or keys, and then decides whether the combination is
 * acceptable. Lookup and output share one key table, whose positions are the numeric values of
 * ShortcutKey.
 */
#include "core/session/shortcut_chord.hpp"

#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/base/utf8.hpp"

namespace kiv {

namespace {

// Compared with the text before trimming, so surrounding spaces count too.
constexpr std::size_t kMaxShortcutBytes = 100;
constexpr std::string_view kGlobe = "\xF0\x9F\x8C\x90";  // U+1F310

struct KeyEntry {
  std::string name;                  // canonical name
  std::vector<std::string> aliases;  // upper-case
};

// Changes a to z alone and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Built once, on first use, and kept in static storage, which is why shortcut_key_name can return
// a view into it. The order of the add calls must match the enumeration: an entry added in the
// middle shifts the value of every key after it.
const std::array<KeyEntry, kShortcutKeyCount>& key_table() {
  static const auto table = [] {
    std::array<KeyEntry, kShortcutKeyCount> t;
    std::size_t i = 0;
    auto add = [&](std::string name, std::vector<std::string> aliases = {}) {
      t[i++] = KeyEntry{std::move(name), std::move(aliases)};
    };
    for (char c = 'A'; c <= 'Z'; ++c) add(std::string("Key") + c, {std::string(1, c)});
    for (char c = '0'; c <= '9'; ++c) add(std::string("Digit") + c, {std::string(1, c)});
    add("Backquote", {"`"});
    add("Backslash", {"\\"});
    add("BracketLeft", {"["});
    add("BracketRight", {"]"});
    add("Comma", {","});
    add("Equal", {"="});
    add("Minus", {"-"});
    add("Period", {"."});
    add("Quote", {"'"});
    add("Semicolon", {";"});
    add("Slash", {"/"});
    for (const char* n : {"Backspace", "CapsLock", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert",
                          "PageDown", "PageUp", "NumLock", "PrintScreen", "ScrollLock"}) {
      add(n);
    }
    add("ArrowDown", {"DOWN"});
    add("ArrowLeft", {"LEFT"});
    add("ArrowRight", {"RIGHT"});
    add("ArrowUp", {"UP"});
    for (char c = '0'; c <= '9'; ++c) add(std::string("Numpad") + c, {std::string("NUM") + c});
    add("NumpadAdd", {"NUMADD", "NUMPADPLUS", "NUMPLUS"});
    add("NumpadDecimal", {"NUMDECIMAL"});
    add("NumpadDivide", {"NUMDIVIDE"});
    add("NumpadEnter", {"NUMENTER"});
    add("NumpadEqual", {"NUMEQUAL"});
    add("NumpadMultiply", {"NUMMULTIPLY"});
    add("NumpadSubtract", {"NUMSUBTRACT"});
    add("Escape", {"ESC"});
    add("Pause", {"PAUSEBREAK"});
    for (const char* n : {"MediaPlay", "MediaPause", "MediaPlayPause", "MediaStop", "MediaTrackNext"}) add(n);
    add("MediaTrackPrevious", {"MEDIATRACKPREV"});
    add("AudioVolumeDown", {"VOLUMEDOWN"});
    add("AudioVolumeMute", {"VOLUMEMUTE"});
    add("AudioVolumeUp", {"VOLUMEUP"});
    for (int n = 1; n <= 24; ++n) add("F" + std::to_string(n));
    // Stops at first use when the number of entries added does not match the key count, instead of
    // leaving nameless keys at the end.
    if (i != kShortcutKeyCount) std::abort();
    return t;
  }();
  return table;
}

// Accepts the canonical name or an alias in any ASCII case: "esc" and "ESCAPE" both give the
// Escape key. Aliases are compared as stored, so a new one must be upper-case.
std::optional<ShortcutKey> find_key(std::string_view word) {
  const std::string w = upper(word);
  const auto& table = key_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (upper(table[i].name) == w) return static_cast<ShortcutKey>(i);
    for (const auto& a : table[i].aliases) {
      if (a == w) return static_cast<ShortcutKey>(i);
    }
  }
  return std::nullopt;
}

std::optional<ShortcutModifier> find_modifier(std::string_view word) {
  const std::string w = upper(word);
  if (w == "ALT" || w == "OPTION") return ShortcutModifier::alt;
  // The combined spellings mean control, while "cmd" or "command" alone means super.
  if (w == "CONTROL" || w == "CTRL" || w == "CMDORCTRL" || w == "CMDORCONTROL" || w == "COMMANDORCTRL" ||
      w == "COMMANDORCONTROL") {
    return ShortcutModifier::control;
  }
  if (w == "SHIFT") return ShortcutModifier::shift;
  if (w == "SUPER" || w == "COMMAND" || w == "CMD") return ShortcutModifier::super;
  return std::nullopt;
}

// Empty pieces are kept, so "ctrl++c" gives three parts and the parser can refuse the middle one.
// Text without a plus gives one part, even when it is empty.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = text.find('+', start);
    if (p == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, p - start));
    start = p + 1;
  }
}

bool is_function_key(ShortcutKey key) {
  // Depends on F1 to F24 having consecutive values.
  return static_cast<std::uint8_t>(key) >= static_cast<std::uint8_t>(ShortcutKey::f1) &&
         static_cast<std::uint8_t>(key) <= static_cast<std::uint8_t>(ShortcutKey::f24);
}

}  // namespace

std::string_view shortcut_key_name(ShortcutKey key) { return key_table()[static_cast<std::size_t>(key)].name; }

Result<ShortcutChord> parse_shortcut(std::string_view text, bool allow_bare_escape) {
  if (text.size() > kMaxShortcutBytes) return fail(std::string(kShortcutTooLong));
  const std::string_view trimmed = utf8::trim(text);
  const auto parts = split_plus(trimmed);
  for (auto part : parts) {
    // Checked over all parts before any key lookup, so "fn+" gets the Fn message and not the
    // general one.
    if (upper(part) == "FN" || part == kGlobe) return fail(std::string(kShortcutFnOnly));
  }

  ShortcutChord chord;
  std::optional<ShortcutKey> key;
  // A single part can only be a key; "ctrl" alone is not looked up as a modifier and ends as
  // invalid.
  if (parts.size() == 1) {
    key = find_key(trimmed);
  } else {
    for (auto raw : parts) {
      const std::string_view part = utf8::trim(raw);
      // Once a key is found, any further part is an error, so the key must come last: "c+ctrl" is
      // refused.
      if (part.empty() || key) return fail(std::string(kShortcutInvalid));
      if (auto m = find_modifier(part)) {
        // Repeating a modifier sets the same bit again, so "ctrl+control+c" equals "ctrl+c".
        chord.modifiers |= static_cast<std::uint8_t>(*m);
        continue;
      }
      key = find_key(part);
      if (!key) return fail(std::string(kShortcutInvalid));
    }
  }
  // Catches an unknown single key and a text made up of modifiers alone, such as "ctrl+alt".
  if (!key) return fail(std::string(kShortcutInvalid));
  chord.key = *key;

  // Shift is left out on purpose of the rule below: "shift+a" is refused, while "shift+f5" passes
  // because a function key needs no modifier. Escape passes alone when the caller allows it, but
  // not with shift.
  constexpr std::uint8_t kStrong = static_cast<std::uint8_t>(ShortcutModifier::control) |
                                   static_cast<std::uint8_t>(ShortcutModifier::alt) |
                                   static_cast<std::uint8_t>(ShortcutModifier::super);
  const bool accepted = (chord.modifiers & kStrong) != 0 || is_function_key(chord.key) ||
                        (allow_bare_escape && chord.key == ShortcutKey::escape && chord.modifiers == 0);
  if (!accepted) return fail(std::string(kShortcutNeedsModifier));
  // The key fills the low byte and the modifiers sit above it, so different chords get different
  // numbers. KeyC has the value 2, so with modifier bits m the identifier is m * 256 + 2.
  chord.identifier = (static_cast<std::uint32_t>(chord.modifiers) << 8) | static_cast<std::uint32_t>(chord.key);
  return chord;
}

// The modifier order is fixed, whatever order was typed: "alt+ctrl+c" becomes "control+alt+KeyC".
// The parser accepts these spellings again.
std::string canonical_shortcut_text(const ShortcutChord& chord) {
  std::string out;
  if (chord.has(ShortcutModifier::shift)) out += "shift+";
  if (chord.has(ShortcutModifier::control)) out += "control+";
  if (chord.has(ShortcutModifier::alt)) out += "alt+";
  if (chord.has(ShortcutModifier::super)) out += "super+";
  out += shortcut_key_name(chord.key);
  return out;
}

}  // namespace kiv
