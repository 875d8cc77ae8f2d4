/*
 * Checks the phase table, the order of the refusals and the single delivery claim. The tests build
 * a SessionState by hand, make a call and compare the whole state afterwards, so a refusal that
 * changed the id, the phase or the claim flag would be noticed.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "core/session/session_phase.hpp"

namespace kiv {
namespace {

using P = SessionPhase;

// Listed in numeric order; the last test relies on this when it compares a position with the
// enumerator's value.
constexpr P kAll[] = {P::idle,  P::preparing,  P::listening, P::processing, P::awaiting_correction,
                      P::ready, P::delivering, P::completed, P::cancelled,  P::failed};

// Tries all 100 pairs of phases against the 14 allowed ones, so moves to the same phase, out of a
// final phase or into cancelled are covered as refusals.
TEST(SessionPhase, OnlyTheListedMovesAreAllowed) {
  const std::set<std::pair<P, P>> allowed = {
      {P::preparing, P::listening},
      {P::preparing, P::failed},
      {P::listening, P::processing},
      {P::listening, P::failed},
      {P::processing, P::awaiting_correction},
      {P::processing, P::ready},
      {P::processing, P::failed},
      {P::awaiting_correction, P::ready},
      {P::awaiting_correction, P::failed},
      {P::ready, P::delivering},
      {P::ready, P::completed},
      {P::ready, P::failed},
      {P::delivering, P::completed},
      {P::delivering, P::failed},
  };
  for (P from : kAll) {
    for (P to : kAll) {
      // A new state for every pair keeps an accepted move from affecting the next one.
      SessionState state{41, from, false};
      const auto r = advance_session_phase(state, 41, to);
      if (allowed.contains({from, to})) {
        EXPECT_TRUE(r) << word(from) << " -> " << word(to);
        EXPECT_EQ(state, (SessionState{41, to, false}));
      } else {
        ASSERT_FALSE(r) << word(from) << " -> " << word(to);
        EXPECT_EQ(r.error(), "invalid transition");
        EXPECT_EQ(state, (SessionState{41, from, false}));
      }
    }
  }
}

TEST(SessionPhase, RefusesTargetsOutsideTheEnumeration) {
  SessionState state{1, P::processing, false};
  // The value 10 is one past failed, the last enumerator, and must be refused like any other
  // forbidden move.
  const auto r = advance_session_phase(state, 1, static_cast<P>(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid transition");
  EXPECT_EQ(state.phase, P::processing);
}

TEST(SessionPhase, StaleIdIsRefusedBeforeTheMoveIsLookedAt) {
  SessionState state{7, P::preparing, false};
  auto r = advance_session_phase(state, 6, P::listening);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stale session");
  EXPECT_EQ(state, (SessionState{7, P::preparing, false}));
  // Even an impossible move from an old session is reported as stale.
  state.phase = P::completed;
  // Both checks would fail here, since the id is 8 instead of 7 and completed leads nowhere. The
  // error shows that the id is compared first.
  r = advance_session_phase(state, 8, P::idle);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "stale session");
  // The claim flag is left alone by a successful move.
  state = {7, P::ready, true};
  // Ready may go straight to completed without passing through delivering.
  EXPECT_TRUE(advance_session_phase(state, 7, P::completed));
  EXPECT_EQ(state, (SessionState{7, P::completed, true}));
}

// The rows with two faults fix the order of the checks: a claimed session with another id still
// reports the claim, and a set flag refuses even in ready, where the phase alone would permit it.
TEST(SessionPhase, DeliveryIsClaimedOnce) {
  struct Case {
    const char* name;
    SessionState before;
    std::uint64_t id;
    const char* error;  // nullptr: success
  } cases[] = {
      {"ready", {3, P::ready, false}, 3, nullptr},
      {"second claim", {3, P::delivering, true}, 3, "delivery already claimed"},
      {"second claim, other id", {3, P::delivering, true}, 2, "delivery already claimed"},
      {"flag set even in ready", {3, P::ready, true}, 3, "delivery already claimed"},
      {"stale", {3, P::ready, false}, 4, "stale session"},
      {"processing", {3, P::processing, false}, 3, "invalid transition"},
      {"awaiting correction", {3, P::awaiting_correction, false}, 3, "invalid transition"},
      {"completed", {3, P::completed, false}, 3, "invalid transition"},
  };
  for (const auto& c : cases) {
    SessionState state = c.before;
    const auto r = claim_delivery(state, c.id);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name;
      EXPECT_EQ(state, (SessionState{c.before.id, P::delivering, true})) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      // A refused claim must leave the flag as well as the phase untouched.
      EXPECT_EQ(state, c.before) << c.name;
    }
  }
}

TEST(SessionPhase, WordsAsJsonStrings) {
  const char* expected[] = {"idle",  "preparing",  "listening", "processing", "awaiting_correction",
                            "ready", "delivering", "completed", "cancelled",  "failed"};
  for (std::size_t i = 0; i < std::size(kAll); ++i) {
    // Words are looked up by numeric value, so a renumbered phase would get another phase's word.
    EXPECT_EQ(static_cast<std::size_t>(std::to_underlying(kAll[i])), i);
    EXPECT_EQ(json::write(session_phase_name(kAll[i])), std::string("\"") + expected[i] + "\"");
  }
}

}  // namespace
}  // namespace kiv
