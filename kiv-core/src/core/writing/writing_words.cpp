/*
 * Converts the four writing enumerations to their fixed words and back. Both directions use the
 * same arrays, in which a word's index is the enumerator's numeric value, so each array must
 * follow the order of its enumeration.
 */
#include "core/writing/writing.hpp"

#include <array>
#include <utility>

namespace kiv {

namespace {
constexpr std::array<std::string_view, 3> kScene{"chat", "tasks", "technical"};
constexpr std::array<std::string_view, 5> kPreset{"message", "actions", "plan", "technical_record", "document"};
constexpr std::array<std::string_view, 2> kLayout{"paragraph", "numbered"};
constexpr std::array<std::string_view, 3> kLayoutSource{"default", "confirmed_preference", "current_instruction"};

// Matches exactly, including case, and turns the index into the enumerator; an unknown or empty
// word gives nullopt.
template <class E, std::size_t N>
std::optional<E> find(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

// The index is not checked, so `v` must be one of the declared enumerators; a new one needs its
// word added at the same position.
std::string_view word(Scene v) { return kScene[std::to_underlying(v)]; }
std::string_view word(Preset v) { return kPreset[std::to_underlying(v)]; }
std::string_view word(Layout v) { return kLayout[std::to_underlying(v)]; }
std::string_view word(LayoutSource v) { return kLayoutSource[std::to_underlying(v)]; }
std::optional<Scene> parse_scene(std::string_view w) { return find<Scene>(kScene, w); }
std::optional<Preset> parse_preset(std::string_view w) { return find<Preset>(kPreset, w); }
std::optional<Layout> parse_layout(std::string_view w) { return find<Layout>(kLayout, w); }
std::optional<LayoutSource> parse_layout_source(std::string_view w) { return find<LayoutSource>(kLayoutSource, w); }

}  // namespace kiv
