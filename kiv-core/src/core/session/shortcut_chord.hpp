#pragma once
// Key chords of the global shortcuts: "Control+Alt+Space" and the like.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv {

enum class ShortcutModifier : std::uint8_t { shift = 1, control = 2, alt = 4, super = 8 };

// The 117 keys a chord may end in, in the order of their names.
enum class ShortcutKey : std::uint8_t {
  key_a,
  key_b,
  key_c,
  key_d,
  key_e,
  key_f,
  key_g,
  key_h,
  key_i,
  key_j,
  key_k,
  key_l,
  key_m,
  key_n,
  key_o,
  key_p,
  key_q,
  key_r,
  key_s,
  key_t,
  key_u,
  key_v,
  key_w,
  key_x,
  key_y,
  key_z,
  digit0,
  digit1,
  digit2,
  digit3,
  digit4,
  digit5,
  digit6,
  digit7,
  digit8,
  digit9,
  backquote,
  backslash,
  bracket_left,
  bracket_right,
  comma,
  equal,
  minus,
  period,
  quote,
  semicolon,
  slash,
  backspace,
  caps_lock,
  enter,
  space,
  tab,
  delete_key,
  end,
  home,
  insert,
  page_down,
  page_up,
  num_lock,
  print_screen,
  scroll_lock,
  arrow_down,
  arrow_left,
  arrow_right,
  arrow_up,
  numpad0,
  numpad1,
  numpad2,
  numpad3,
  numpad4,
  numpad5,
  numpad6,
  numpad7,
  numpad8,
  numpad9,
  numpad_add,
  numpad_decimal,
  numpad_divide,
  numpad_enter,
  numpad_equal,
  numpad_multiply,
  numpad_subtract,
  escape,
  pause,
  media_play,
  media_pause,
  media_play_pause,
  media_stop,
  media_track_next,
  media_track_previous,
  audio_volume_down,
  audio_volume_mute,
  audio_volume_up,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
  f13,
  f14,
  f15,
  f16,
  f17,
  f18,
  f19,
  f20,
  f21,
  f22,
  f23,
  f24,
};
inline constexpr std::size_t kShortcutKeyCount = 117;

// A parsed chord: a set of modifiers and one key. `identifier` is derived
// from both, so equal chords have equal identifiers and different chords
// different ones.
struct ShortcutChord {
  std::uint8_t modifiers = 0;  // ShortcutModifier bits
  ShortcutKey key = ShortcutKey::escape;
  std::uint32_t identifier = 0;

  bool has(ShortcutModifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
  bool operator==(const ShortcutChord&) const = default;
};

inline constexpr std::string_view kShortcutTooLong = "快捷键过长 / Shortcut too long";
inline constexpr std::string_view kShortcutFnOnly = "Fn快捷键目前仅支持macOS / Fn requires macOS";
inline constexpr std::string_view kShortcutInvalid = "快捷键格式无效 / Invalid shortcut";
inline constexpr std::string_view kShortcutNeedsModifier =
    "普通键需搭配修饰键；Fn可单独使用 / Add a modifier, or use Fn alone";

// Parses one chord text. `allow_bare_escape` (the cancel slot) accepts
// Escape without any modifier.
Result<ShortcutChord> parse_shortcut(std::string_view text, bool allow_bare_escape);

// The key's name as the canonical text writes it ("KeyT", "Space", "F5").
std::string_view shortcut_key_name(ShortcutKey key);

// "shift+control+alt+super+" for the modifiers present, then the key name:
// the defaults read back as "control+alt+Space", "control+alt+KeyT",
// "Escape".
std::string canonical_shortcut_text(const ShortcutChord& chord);

}  // namespace kiv
