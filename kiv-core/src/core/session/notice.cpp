/*
 * Converts notice codes to their words and back through one table, where a code's numeric value is
 * the index of its word.
 */
#include "core/session/notice.hpp"

#include <array>
#include <utility>

namespace kiv {

namespace {
// The order must match the enumerator values: swapping two words would change both directions at
// once.
constexpr std::array<std::string_view, 10> kWords{"no_audio",
                                                  "too_short",
                                                  "no_speech",
                                                  "no_microphone",
                                                  "microphone_unavailable",
                                                  "selection_unreadable",
                                                  "selection_out_of_scope",
                                                  "selection_scope_unavailable",
                                                  "delivery_target_unavailable",
                                                  "recording_interrupted"};
}  // namespace

// The code must be one of the ten enumerators, as its value is used directly as the index.
std::string_view word(NoticeCode code) { return kWords[std::to_underlying(code)]; }

// The match is exact, including case; an unknown word gives no code.
std::optional<NoticeCode> parse_notice_code(std::string_view w) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == w) return static_cast<NoticeCode>(i);
  }
  return std::nullopt;
}

}  // namespace kiv
