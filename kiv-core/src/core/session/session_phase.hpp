#pragma once
// Session phase rules and the single claim of a result's delivery.
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

enum class SessionPhase : std::uint8_t {
  idle = 0,
  preparing = 1,
  listening = 2,
  processing = 3,
  awaiting_correction = 4,
  ready = 5,
  delivering = 6,
  completed = 7,
  cancelled = 8,
  failed = 9,
};

struct SessionState {
  std::uint64_t id = 0;
  SessionPhase phase = SessionPhase::idle;
  bool delivery_claimed = false;
  bool operator==(const SessionState&) const = default;
};

// The guarded forward move of the session. Fails with "stale session" when
// `session_id` is not the current id, and "invalid transition" when the move
// is not allowed from the current phase; a refused move changes nothing.
Status advance_session_phase(SessionState& state, std::uint64_t session_id, SessionPhase target);

// The single claim of a result's delivery: ready becomes delivering and the
// claim flag is set. Fails with "delivery already claimed" (checked first),
// "stale session" or "invalid transition".
Status claim_delivery(SessionState& state, std::uint64_t session_id);

// The phase's lower-case word ("awaiting_correction"), and the same as a
// JSON string value.
std::string_view word(SessionPhase phase);
json::Value session_phase_name(SessionPhase phase);

}  // namespace kiv
