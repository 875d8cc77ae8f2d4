/*
 * Keeps a session's phase changes within a fixed set of moves and lets a delivery be claimed once.
 * Both changing functions check everything before they write, so a refusal leaves the state as it
 * was.
 */
#include "core/session/session_phase.hpp"

#include <array>
#include <utility>

namespace kiv {

namespace {

constexpr std::array<std::string_view, 10> kPhaseWords{
    "idle",  "preparing",  "listening", "processing", "awaiting_correction",
    "ready", "delivering", "completed", "cancelled",  "failed"};

// Staying in the same phase is not a move, and no phase leads to cancelled here.
bool move_allowed(SessionPhase from, SessionPhase to) {
  using P = SessionPhase;
  switch (from) {
    case P::preparing: return to == P::listening || to == P::failed;
    case P::listening: return to == P::processing || to == P::failed;
    case P::processing: return to == P::awaiting_correction || to == P::ready || to == P::failed;
    case P::awaiting_correction: return to == P::ready || to == P::failed;
    case P::ready: return to == P::delivering || to == P::completed || to == P::failed;
    case P::delivering: return to == P::completed || to == P::failed;
    case P::idle:
    case P::completed:
    case P::cancelled:
    case P::failed: return false;
  }
  // Reached when the current phase is a value outside the enumeration.
  return false;
}

}  // namespace

Status advance_session_phase(SessionState& state, std::uint64_t session_id, SessionPhase target) {
  if (session_id != state.id) return fail("stale session");
  if (!move_allowed(state.phase, target)) return fail("invalid transition");
  state.phase = target;
  return {};
}

Status claim_delivery(SessionState& state, std::uint64_t session_id) {
  // The flag is tested first, so a repeated claim gets this answer even with an old session id.
  if (state.delivery_claimed) return fail("delivery already claimed");
  if (session_id != state.id) return fail("stale session");
  if (state.phase != SessionPhase::ready) return fail("invalid transition");
  state.phase = SessionPhase::delivering;
  state.delivery_claimed = true;
  return {};
}

std::string_view word(SessionPhase phase) {
  const auto i = std::to_underlying(phase);
  // A value outside the table gives an empty word instead of reading past its end.
  return i < kPhaseWords.size() ? kPhaseWords[i] : std::string_view{};
}

json::Value session_phase_name(SessionPhase phase) { return json::Value(std::string(word(phase))); }

}  // namespace kiv
