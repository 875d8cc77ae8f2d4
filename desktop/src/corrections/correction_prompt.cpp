#include "corrections/correction_prompt.hpp"

#include "app/app_state.hpp"

namespace kiv {

Result<bool> open_correction_prompt(SessionData& session, const ResultRecord& result, bool allowed) {
  (void)result;
  (void)allowed;
  auto& state = session.session;
  if (state.phase != SessionPhase::processing && state.phase != SessionPhase::awaiting_correction) {
    return fail("invalid transition");
  }
  state.phase = SessionPhase::ready;
  session.correction_prompt.reset();
  return false;
}

}  // namespace kiv
