#pragma once
// The coded notice the voice bar shows; it travels as its word.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv {

enum class NoticeCode : std::uint8_t {
  no_audio = 0,
  too_short = 1,
  no_speech = 2,
  no_microphone = 3,
  microphone_unavailable = 4,
  selection_unreadable = 5,
  selection_out_of_scope = 6,
  selection_scope_unavailable = 7,
  delivery_target_unavailable = 8,
  recording_interrupted = 9,
};

std::string_view word(NoticeCode code);
std::optional<NoticeCode> parse_notice_code(std::string_view word);

}  // namespace kiv
