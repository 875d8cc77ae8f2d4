/*
 * Turns raw property bytes and process stat lines into values, without talking to the X server.
 * Sizes and field positions are checked before use, and unusable input gives an empty optional,
 * false, the Ctrl+V default or a failure. The functions keep no state between calls.
 */
#include "ports/linux/x11_property_values.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kiv::ports::linux_x11 {

namespace {

// Entries here and below must be lower case, since names are lowered before an exact comparison.
constexpr const char* kXtermFamily[] = {"xterm", "uxterm", "rxvt", "urxvt", "st", "st-256color"};
constexpr const char* kOtherTerminals[] = {"sakura",         "gnome-terminal", "gnome-terminal-server",
                                           "xfce4-terminal", "tilix",          "terminator",
                                           "mate-terminal",  "lxterminal",     "konsole",
                                           "kitty",          "alacritty",      "terminology",
                                           "qterminal",      "guake",          "tilda"};

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values other than EOF.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::optional<std::uint32_t> cardinal_value(std::span<const std::uint8_t> bytes, std::uint8_t format) {
  if (bytes.size() < 4 || format != 32) return std::nullopt;
  std::uint32_t v;
  // Copied, since the bytes need not be aligned for a 32-bit read.
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

bool iconic_state(std::span<const std::uint8_t> wm_state) {
  if (wm_state.size() < 4) return false;
  std::uint32_t s;
  std::memcpy(&s, wm_state.data(), 4);
  return s == 3;  // IconicState
}

bool lists_atom(std::span<const std::uint8_t> atoms, std::uint32_t atom) {
  bool listed = false;
  // A trailing partial unit is ignored: 10 bytes hold two atoms.
  for (std::size_t i = 0; i + 4 <= atoms.size(); i += 4) {
    std::uint32_t a;
    std::memcpy(&a, atoms.data() + i, 4);
    if (a == atom) listed = true;
  }
  return listed;
}

PasteChord paste_chord_for_class(std::span<const std::uint8_t> wm_class) {
  std::string text(wm_class.begin(), wm_class.end());
  std::vector<std::string> names;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\0', start);
    // A last name without its NUL still counts.
    if (end == std::string::npos) end = text.size();
    names.push_back(lower(text.substr(start, end - start)));
    start = end + 1;
  }
  for (const auto& name : names) {
    for (auto* t : kXtermFamily)
      if (name == t) return PasteChord::shift_insert_primary;
    for (auto* t : kOtherTerminals)
      if (name == t) return PasteChord::ctrl_shift_v;
  }
  return PasteChord::ctrl_v;
}

Result<std::uint64_t> stat_start_time(std::string_view text) {
  const std::string line(text);
  // The name may itself contain spaces and parentheses, so only the last one surely ends it.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fail("unreadable process");
  // Fields after the name: state is field 3, the start time field 22.
  std::size_t pos = close + 2;
  // Nineteen spaces are passed to get from field 3 to field 22.
  for (int field = 3; field < 22; ++field) {
    pos = line.find(' ', pos);
    if (pos == std::string::npos) return fail("unreadable process");
    ++pos;
  }
  char* end = nullptr;
  const auto value = std::strtoull(line.c_str() + pos, &end, 10);
  if (end == line.c_str() + pos) return fail("unreadable process");
  return static_cast<std::uint64_t>(value);
}

}  // namespace kiv::ports::linux_x11
