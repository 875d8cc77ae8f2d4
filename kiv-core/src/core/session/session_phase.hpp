#pragma once
// Session phase rules and the single claim of a result's delivery.
//
// Who writes the phase (paths under desktop/src/). "guarded" goes through
// advance_session_phase or claim_delivery below; "direct" assigns
// SessionState::phase under the session lock after the writer's own checks.
//
//   phase                writer                                              write
//   -------------------  --------------------------------------------------  -------
//   idle                 (initial value only; nothing writes it back)        -
//   preparing            session/dictation.cpp       start_session            direct
//                        probes/input_feedback_probe.cpp probe_input_feedback direct
//   listening            session/dictation.cpp       start_session            guarded
//   processing           session/dictation.cpp       stop_and_process         direct
//                        probes/corrections_probe.cpp open_synthetic_review   direct
//   awaiting_correction  corrections/correction_prompt.cpp open_correction_prompt  guarded
//   ready                corrections/correction_review.cpp resolve_locked     guarded
//                        corrections/correction_prompt.cpp ready_without_prompt  direct
//   delivering           session/processing.cpp      deliver_result           guarded (claim_delivery)
//   completed            session/processing.cpp      deliver_result           direct
//                        session/dictation.cpp       set_answer               direct
//   cancelled            session/dictation.cpp       cancel_session           direct
//                        session/dictation.cpp       finish_processing        direct
//                        corrections/correction_review.cpp save_result_correction  direct
//                        commands/ui_commands.cpp    copy_result              direct
//                        commands/ui_commands.cpp    clear_history            direct
//                        probes/corrections_probe.cpp open_synthetic_review   direct
//   failed               session/processing.cpp      deliver_result (twice)   direct
//                        session/dictation.cpp       fail_session             direct
//
// That is 16 direct writes in 7 files, and 4 guarded ones (3 moves and the
// claim). A new writer belongs in this table.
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
