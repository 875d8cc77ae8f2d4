// Shortcut chords: an accepted chord's canonical text reads back to the same
// chord, and equal chords carry equal identifiers.
#include "core/session/shortcut_chord.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const std::string_view text = fuzz::as_text(data, size);
  // A text refused on the strict first pass still gets the second, where a bare Escape may stand.
  for (bool bare_escape : {false, true}) {
    auto chord = parse_shortcut(text, bare_escape);
    if (!chord) continue;
    fuzz::check(static_cast<std::size_t>(chord->key) < kShortcutKeyCount, "the key is one of the known keys");
    fuzz::check((chord->modifiers & ~0x0F) == 0, "only the four modifiers");
    // The modifiers sit above the low eight bits: modifiers 0x05 with key 0x0C give 0x050C.
    fuzz::check(chord->identifier == ((std::uint32_t{chord->modifiers} << 8) | static_cast<std::uint32_t>(chord->key)),
                "the identifier follows from the modifiers and the key");
    if (chord->modifiers == 0 && chord->key == ShortcutKey::escape) {
      fuzz::check(bare_escape, "a bare Escape only in the cancel slot");
    }
    const std::string canonical = canonical_shortcut_text(*chord);
    // Read under the same rule as the first time: a bare Escape accepted on the second pass would
    // be refused under the strict one.
    auto again = parse_shortcut(canonical, bare_escape);
    fuzz::check(again.has_value(), "the canonical text reads back");
    fuzz::check(*again == *chord, "the canonical text reads back to the same chord");
    fuzz::check(canonical_shortcut_text(*again) == canonical, "the canonical text is stable");
    // Holds one way: the relaxed rule may accept more texts, but must not read an already accepted
    // one differently.
    if (!bare_escape) {
      auto relaxed = parse_shortcut(text, true);
      fuzz::check(relaxed && *relaxed == *chord, "the cancel slot accepts every chord the others do");
    }
  }
  return 0;
}
