/*
 * Settles a pending review and saves corrected texts, keeping session, prompt and stored result in
 * step. resolve_correction_prompt lets resolve_locked check and commit under both locks, then
 * finishes the session from copies. save_result_correction commits an edited text and cancels the
 * session if a review of that result was still waiting. Both take the session lock before the
 * database lock; the same order keeps them from blocking each other for good, and whichever comes
 * second sees what the first changed.
 */
#include "corrections/correction_review.hpp"

#include "context/events.hpp"
#include "context/session_links.hpp"
#include "corrections/correction_prompt.hpp"
#include "corrections/result_corrections.hpp"
#include "views/voicebar.hpp"

namespace kiv {

namespace {

std::unexpected<std::string> fail_with(std::string_view text) { return fail(std::string(text)); }

// What the resolve hands to the finishing steps once both locks are gone.
struct Resolved {
  // Copies, since the session may change as soon as its lock is released.
  std::uint64_t session_id = 0;
  json::Value target;
  ResultRecord result;
  bool auto_input = false;
};

// A filled optional means this call resolved the review and the session must be finished; an empty
// one means it was resolved earlier and nothing is left to do.
Result<std::optional<Resolved>> resolve_locked(AppState& state, std::uint64_t session_id,
                                               const std::vector<std::uint64_t>& selected) {
  auto session = state.session.lock();
  auto db = state.database.lock();
  // Must precede the phase check: after a first resolve the phase is ready, so a repeated call
  // would otherwise be refused as expired.
  if (session->resolved_correction_session == session_id) return std::optional<Resolved>();
  if (session_id != session->session.id || session->session.phase != SessionPhase::awaiting_correction) {
    return fail_with(kPromptExpired);
  }
  if (!session->correction_prompt) return fail_with(kNoCorrectionPending);
  const auto& prompt = *session->correction_prompt;
  // The id alone doesn't settle it, because results that aren't stored yet share id 0. The
  // suggestions are offsets into prompt.text and fit no other text.
  if (!session->result || session->result->id != prompt.result_id || session->result->text != prompt.text) {
    return fail_with(kPromptResultChanged);
  }
  auto text = corrections::apply_correction_selection(prompt.text, prompt.suggestions, selected);
  if (!text) return fail(text.error());
  auto edit = read_correction_edit(*db, session->result->id);
  if (!edit) return fail(edit.error());
  // A missing edit counts as revision 0. An edit saved since the prompt opened has a higher one,
  // and this check keeps the resolve from overwriting it.
  if ((*edit ? (*edit)->revision : 0) != prompt.result_revision) return fail_with(kPromptResultEdited);
  if (*text != prompt.text) {
    // Reached when the selection changed the text, so keeping the text as it is writes no edit.
    // The pair list is empty because the corrections came from the book already.
    auto committed = commit_result_correction(*db, *session->result, prompt.result_revision, prompt.text, *text, {});
    if (!committed) return fail(committed.error());
    session->result = std::move(*committed);
  }
  if (auto s = advance_session_phase(session->session, session_id, SessionPhase::ready); !s) return fail(s.error());
  // `prompt` refers into this optional and must not be used after the reset.
  session->correction_prompt.reset();
  session->resolved_correction_session = session_id;
  session->notice_text = std::string(kCorrectionConfirmed);
  return std::optional<Resolved>(Resolved{session_id, session->target, *session->result, session->settings.auto_input});
}

}  // namespace

Result<json::Value> resolve_correction_prompt(App& app, std::uint64_t session_id,
                                              const std::vector<std::uint64_t>& selected) {
  auto resolved = resolve_locked(app.state<AppState>(), session_id, selected);
  if (!resolved) return fail(resolved.error());
  // Skipped for a repeated resolve, which answers null without finishing the session or sending
  // the event twice.
  if (*resolved) {
    const Resolved& r = **resolved;
    announce_hidden_bar(app);
    if (auto* links = session_links(app); links && links->finish_request) {
      links->finish_request(app, r.session_id, r.target, r.result, r.auto_input);
    }
    (void)emit_result_ready(app, r.result.id);
  }
  return json::Value(nullptr);
}

std::optional<std::vector<corrections::Pair>> pairs_from_argument(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<corrections::Pair> pairs;
  for (const auto& e : value) {
    if (e.is_object()) {
      auto wrong = e.find("wrong");
      auto correct = e.find("correct");
      if (wrong == e.end() || correct == e.end() || !wrong->is_string() || !correct->is_string()) return std::nullopt;
      pairs.push_back({wrong->get<std::string>(), correct->get<std::string>()});
    } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
      pairs.push_back({e[0].get<std::string>(), e[1].get<std::string>()});
    } else {
      // One malformed element refuses the whole list, so a partly read list is never saved.
      return std::nullopt;
    }
  }
  return pairs;
}

Result<json::Value> save_result_correction(App& app, std::int64_t id, std::uint64_t session_id, std::uint64_t revision,
                                           const std::string& expected_text, const std::string& text,
                                           const std::vector<corrections::Pair>& pairs) {
  auto& state = app.state<AppState>();
  bool cancelled = false;
  Result<json::Value> entry = json::Value();
  {
    auto session = state.session.lock();
    auto db = state.database.lock();
    ResultRecord record;
    // An id below 1 means the session's current result before it is stored. No row can be loaded
    // for it, so the session id and the expected text must both match instead.
    if (id < 1) {
      if (session_id != session->session.id) return fail_with(kTemporaryResultExpired);
      if (!session->result || session->result->id != 0 || session->result->text != expected_text) {
        return fail_with(kTemporaryResultChanged);
      }
      record = *session->result;
    } else {
      auto stored = load_result(*db, id);
      if (!stored) return fail(stored.error());
      record = std::move(*stored);
    }
    for (const auto& p : pairs) {
      // The wrong side must occur in the text before the edit and the correct side in the text
      // after it.
      if (expected_text.find(p.wrong) == std::string::npos || text.find(p.correct) == std::string::npos) {
        return fail_with(kUnconfirmedPair);
      }
    }
    auto committed = commit_result_correction(*db, record, revision, expected_text, text, pairs);
    if (!committed) return fail(committed.error());
    // Built while the database is locked and before the committed record is moved into the
    // session.
    entry = result_history_entry(*db, *committed);
    if (!entry) return entry;
    // Maps all ids below 1 to 0, the id an unstored result has in the session.
    const std::int64_t current_id = id < 1 ? 0 : id;
    if (session->result && session->result->id == current_id && (id >= 1 || session_id == session->session.id)) {
      session->result = std::move(*committed);
      if (session->session.phase == SessionPhase::awaiting_correction) {
        // The review was made for the text before this save, so it can't be resolved any more.
        session->session.phase = SessionPhase::cancelled;
        session->correction_prompt.reset();
        cancelled = true;
      }
    }
  }
  if (cancelled) announce_hidden_bar(app);
  (void)emit_result_edited(app, id);
  return entry;
}

void link_correction_review(SessionLinks& links) {
  // Both callbacks get the SessionData itself and take no lock, so the caller has to hold it.
  links.correction_prompt = [](SessionData& s) {
    return s.correction_prompt ? correction_prompt_to_json(*s.correction_prompt) : json::Value(nullptr);
  };
  links.drop_correction_prompt = [](SessionData& s) { s.correction_prompt.reset(); };
}

}  // namespace kiv
