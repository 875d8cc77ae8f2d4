#pragma once
// The values of other windows' X properties (and their processes' /proc
// stat lines), read as the window system port uses them. The owners of those
// windows write them, so every reader takes any bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/result.hpp"
#include "ports/window_system.hpp"

namespace kiv::ports::linux_x11 {

// The first 32-bit unit of a CARDINAL or WINDOW property of format 32.
std::optional<std::uint32_t> cardinal_value(std::span<const std::uint8_t> bytes, std::uint8_t format);

// True when a WM_STATE value says IconicState.
bool iconic_state(std::span<const std::uint8_t> wm_state);

// True when an ATOM list (WM_PROTOCOLS) names `atom`.
bool lists_atom(std::span<const std::uint8_t> atoms, std::uint32_t atom);

// The paste chord for a WM_CLASS value (instance and class names, each
// ending in NUL): Shift+Insert for the xterm family, Ctrl+Shift+V for other
// terminals, Ctrl+V otherwise.
PasteChord paste_chord_for_class(std::span<const std::uint8_t> wm_class);

// The start time (field 22) of a /proc/<pid>/stat line.
Result<std::uint64_t> stat_start_time(std::string_view line);

}  // namespace kiv::ports::linux_x11
