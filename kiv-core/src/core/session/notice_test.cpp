/*
 * Checks both directions of the notice word table against a separate list of the ten words, so a
 * reordered enumeration or table shows up.
 */
#include <gtest/gtest.h>

#include "core/session/notice.hpp"

namespace kiv {
namespace {

TEST(NoticeCode, WordsRoundTripInTheirOrder) {
  const char* words[] = {"no_audio",
                         "too_short",
                         "no_speech",
                         "no_microphone",
                         "microphone_unavailable",
                         "selection_unreadable",
                         "selection_out_of_scope",
                         "selection_scope_unavailable",
                         "delivery_target_unavailable",
                         "recording_interrupted"};
  // Codes are built from plain numbers, which ties each word to its numeric value as well as its
  // name.
  for (std::uint8_t i = 0; i < 10; ++i) {
    const auto code = static_cast<NoticeCode>(i);
    EXPECT_EQ(word(code), words[i]);
    EXPECT_EQ(parse_notice_code(words[i]), code);
  }
  EXPECT_EQ(parse_notice_code("No_audio"), std::nullopt);
}

}  // namespace
}  // namespace kiv
