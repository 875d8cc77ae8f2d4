/*
 * Runs open_correction_prompt on a bare SessionData in different phases to check which of them may
 * move to ready when there is nothing to review.
 */
#include "corrections/correction_prompt.hpp"

#include <gtest/gtest.h>

#include "context/app_state.hpp"

namespace kiv {
namespace {

TEST(CorrectionPrompt, OpensNoReviewAndMovesOnlyProcessingOrAwaitingToReady) {
  struct Case {
    SessionPhase phase;
    bool moves;
  };
  const Case cases[] = {
      {SessionPhase::processing, true}, {SessionPhase::awaiting_correction, true},
      {SessionPhase::idle, false},      {SessionPhase::listening, false},
      {SessionPhase::ready, false},     {SessionPhase::delivering, false},
      {SessionPhase::cancelled, false}, {SessionPhase::failed, false},
  };
  for (const auto& c : cases) {
    SessionData session;
    session.session.id = 3;
    session.session.phase = c.phase;
    // An empty result and a default book yield no suggestions, so even with `allowed` set the call
    // takes the path without a review, and the outcome depends on the phase alone.
    auto opened = open_correction_prompt(session, ResultRecord{}, true);
    if (c.moves) {
      ASSERT_TRUE(opened.has_value()) << word(c.phase);
      EXPECT_FALSE(*opened);
      EXPECT_EQ(session.session.phase, SessionPhase::ready);
    } else {
      EXPECT_EQ(opened.error(), "invalid transition") << word(c.phase);
      EXPECT_EQ(session.session.phase, c.phase);
    }
  }
}

}  // namespace
}  // namespace kiv
