#pragma once
// What the command bodies need of the dictation session, the voice-bar checks
// and the desktop adapter. The application registers one `SessionLinks` as a
// shared state; the subsystems that own these pieces fill its members at
// start-up, before the pages can call. An empty member means the piece is
// not part of this build: the bodies then fall back to the plain behaviour
// their comments name, or answer that the piece is not available.
#include <cstdint>
#include <functional>
#include <optional>

#include "context/app.hpp"
#include "context/app_state.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

// The recorder's silence status (its `RecordingStatus`) as the snapshot reads
// it; present only for a recording started with auto-stop on.
struct SilenceReading {
  std::uint8_t silence_seconds = 0;
  std::uint64_t silence_ms = 0;
  bool speech_seen = false;
  bool unavailable = false;
};

struct RecorderFigures {
  double level_meter = 0;  // 0 … 10000
  std::optional<SilenceReading> status;
};

struct SessionLinks {
  // Called under the session lock: the figures of the held recorder, none
  // when no recorder is held. Unset: no recorder is ever held.
  std::function<std::optional<RecorderFigures>(SessionData&)> recorder_figures;
  // Called under the session lock: the pending correction review as the
  // pages read it, null when there is none. Unset: never a review.
  std::function<json::Value(SessionData&)> correction_prompt;
  // Called under the session lock when the history is cleared: drops the
  // pending review. Unset: there is none to drop.
  std::function<void(SessionData&)> drop_correction_prompt;
  // "session-updated" with the voice bar shown or hidden. Unset: the event
  // goes out and a hidden bar is hidden on the main thread.
  std::function<void(App&, bool bar_visible)> session_updated;
  // Holds or releases the shortcuts of a running dictation. Unset: a build
  // without a dictation holds none.
  std::function<void(App&, bool active)> session_shortcuts;
  // Takes a result whose review was confirmed the rest of its way: the
  // answer of a question, or the delivery when `auto_input`. Called on any
  // thread with no lock held; it may hand the work on and return at once.
  // Unset: a build without a dictation has no review to finish.
  std::function<void(App&, std::uint64_t session_id, const json::Value& target, const ResultRecord& result,
                     bool auto_input)>
      finish_request;
  // The voice-bar behaviour checks, run on the main thread: an object from
  // check name to boolean, or an error text. Unset: not available.
  std::function<Result<json::Value>(App&)> overlay_checks;
  // The desktop adapter's action request ({"action": ..., ...}); any thread.
  std::function<Result<json::Value>(json::Value)> platform_action;
};

// The application's links, or nullptr before registration (tests that do
// not register them get the fall-backs).
inline SessionLinks* session_links(App& app) { return app.try_state<SessionLinks>(); }

}  // namespace kiv
