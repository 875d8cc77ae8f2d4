/*
 * Gathers the session, the recorder's figures and the stored result into one JSON object. The
 * session lock is held from the first read to the return, so the session fields in a reply belong
 * to the same moment. Recorder figures and the correction prompt come through optional links, and
 * without them the reply falls back to a zero level, no countdown and a null correction.
 */
#include "session/session_snapshot.hpp"

#include <chrono>
#include <cmath>

#include "corrections/result_corrections.hpp"
#include "store/results.hpp"

namespace kiv {

AutoStopFigures auto_stop_figures(const std::optional<SilenceReading>& status) {
  AutoStopFigures out;
  if (!status) return out;
  const std::uint64_t limit = std::uint64_t{status->silence_seconds} * 1000;
  // Silence can run past the limit, and the unsigned subtraction would then wrap to a huge number,
  // so it is held at 0.
  const std::uint64_t remaining = status->silence_ms >= limit ? 0 : limit - status->silence_ms;
  if (status->speech_seen && !status->unavailable && status->silence_ms >= 500) {
    // With a 3 s limit, 1500 ms of silence leaves 1500 ms and shows 2; at 500 ms the remaining
    // 2500 ms shows nothing yet. Once the limit is reached, the display stays at 1.
    if (remaining <= 2000) out.countdown = std::max<std::uint64_t>(1, (remaining + 999) / 1000);
    return out;
  }
  out.unavailable = status->unavailable;
  return out;
}

json::Value session_snapshot(App& app) {
  auto& state = app.state<AppState>();
  SessionLinks* links = session_links(app);
  auto session = state.session.lock();

  std::optional<RecorderFigures> recorder;
  if (links && links->recorder_figures) recorder = links->recorder_figures(*session);
  json::Value level = 0.0;
  if (recorder) {
    double quotient = recorder->level_meter / 10000.0;
    // A reading of 2500 becomes 0.25. JSON has no NaN or infinity, so such a quotient is sent as
    // null.
    level = std::isfinite(quotient) ? json::Value(quotient) : json::Value(nullptr);
  }
  AutoStopFigures auto_stop = auto_stop_figures(recorder ? recorder->status : std::nullopt);

  std::uint64_t seconds = 0;
  if (session->listening_since) {
    auto now = std::chrono::steady_clock::now();
    if (now > *session->listening_since) {
      seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - *session->listening_since).count());
    }
  }

  json::Value result = nullptr;
  if (session->result) {
    // Taken while the session lock is held: code that needs both must lock the session first, or
    // the two can deadlock.
    auto db = state.database.lock();
    auto entry = result_history_entry(*db, *session->result);
    // Without a history entry, the reply is built from the record in memory.
    result = entry ? std::move(*entry) : result_record_to_json_value(*session->result);
  }

  bool selection = false;
  if (session->target.is_object()) {
    auto it = session->target.find("selection");
    // Only whether text is selected goes out, not the text itself; the type check must precede
    // get_ref, which requires a string.
    selection = it != session->target.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  }

  json::Value out = json::Value::object();
  out["session"] = {{"id", session->session.id},
                    {"phase", std::string(word(session->session.phase))},
                    {"delivered", session->session.delivery_claimed}};
  out["level"] = std::move(level);
  out["seconds"] = seconds;
  out["translating"] = session->translating;
  out["detail"] = session->notice_text;
  out["error"] = session->error;
  out["result"] = std::move(result);
  out["correction"] = links && links->correction_prompt ? links->correction_prompt(*session) : json::Value(nullptr);
  out["hotkeys"] = session->shortcuts_ready;
  out["uiLanguage"] = session->settings.ui_language;
  out["translationLanguage"] = session->settings.translation_language;
  out["theme"] = session->settings.theme;
  out["notice"] = session->notice ? json::Value(std::string(word(*session->notice))) : json::Value(nullptr);
  out["answer"] = session->answer;
  out["selection"] = selection;
  out["autoStopCountdown"] = auto_stop.countdown ? json::Value(*auto_stop.countdown) : json::Value(nullptr);
  out["autoStopUnavailable"] = auto_stop.unavailable;
  return out;
}

}  // namespace kiv
