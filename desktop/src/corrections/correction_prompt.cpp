/*
 * Decides whether a new result must wait for the user to confirm corrections, and builds what that
 * review shows. open_correction_prompt searches the result with the session's own book; matches
 * become a CorrectionPrompt stored in the session, which then waits, while no match or a
 * disallowed review sends it to ready. The functions take no lock themselves and work on data
 * their caller already holds.
 */
#include "corrections/correction_prompt.hpp"

#include <algorithm>

#include "context/app_state.hpp"
#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"

namespace kiv {

namespace {

// The last `n` characters of `text`; when that cuts a word, from the next
// word on (white space after the cut dropped), unless no word starts in them.
std::string_view last_chars(std::string_view text, std::size_t n) {
  // Lengths are counted in characters but offsets are bytes, so the cut can't split a multi-byte
  // character.
  const std::size_t count = utf8::char_count(text);
  if (count <= n) return text;
  const std::size_t cut = utf8::byte_offset_of_char(text, count - n);
  const std::vector<std::size_t> words = unicode::word_boundaries(text);
  // The first word boundary at or after the cut. With n = 24, "we drove through the mountains and
  // saw " has 39 characters, so the cut is at 15, inside "through" (9 to 16); the text after that
  // word, trimmed, starts at "the".
  const auto next = std::lower_bound(words.begin(), words.end(), cut);
  if (next == words.end() || *next == cut) return text.substr(cut);
  const std::string_view rest = utf8::trim_start(text.substr(*next));
  return rest.empty() ? text.substr(cut) : rest;
}

// Without a review: processing and awaiting_correction move to ready.
Result<bool> ready_without_prompt(SessionData& session) {
  if (session.session.phase != SessionPhase::processing && session.session.phase != SessionPhase::awaiting_correction) {
    return fail("invalid transition");
  }
  session.session.phase = SessionPhase::ready;
  return false;
}

}  // namespace

std::vector<CorrectionPromptItem> build_prompt_items(
    std::string_view text, const std::vector<corrections::CorrectionSuggestion>& suggestions) {
  std::vector<CorrectionPromptItem> items;
  items.reserve(suggestions.size());
  for (const auto& s : suggestions) {
    CorrectionPromptItem item;
    // The page sends this id back in `selected` to choose the suggestion.
    item.id = s.index;
    item.found = s.found;
    item.correct = s.correct;
    const std::size_t start = std::min<std::size_t>(s.start, text.size());
    // Offsets are in bytes. The clamp matters for `after`: substr throws when its position lies
    // beyond the end.
    const std::size_t end = std::min<std::size_t>(s.end, text.size());
    item.before = std::string(last_chars(text.substr(0, start), kPromptContextChars));
    item.after = std::string(utf8::take_chars(text.substr(end), kPromptContextChars));
    for (const auto& other : suggestions) {
      // Ranges are half open: 30-37 and 34-37 overlap, while a range that starts at 37 touches
      // neither.
      if (other.index != s.index && other.start < s.end && s.start < other.end) item.overlaps.push_back(other.index);
    }
    items.push_back(std::move(item));
  }
  return items;
}

json::Value correction_prompt_to_json(const CorrectionPrompt& prompt) {
  json::Value items = json::Value::array();
  for (const auto& item : prompt.items) {
    json::Value v = json::Value::object();
    v["id"] = item.id;
    v["found"] = item.found;
    v["correct"] = item.correct;
    v["before"] = item.before;
    v["after"] = item.after;
    v["overlaps"] = item.overlaps;
    items.push_back(std::move(v));
  }
  json::Value out = json::Value::object();
  out["session_id"] = prompt.session_id;
  out["result_id"] = prompt.result_id;
  out["book_revision"] = prompt.book_revision;
  out["result_revision"] = prompt.result_revision;
  out["auto_input"] = prompt.auto_input;
  out["items"] = std::move(items);
  return out;
}

Result<bool> open_correction_prompt(SessionData& session, const ResultRecord& result, bool allowed) {
  if (!allowed) return ready_without_prompt(session);
  auto index = corrections::build_correction_index(session.book);
  if (!index) return fail(index.error());
  auto suggestions = corrections::find_corrections(*index, result.text, result.original);
  if (!suggestions) return fail(suggestions.error());
  if (suggestions->empty()) return ready_without_prompt(session);

  CorrectionPrompt prompt;
  // Must come before the suggestions are moved into the prompt below.
  prompt.items = build_prompt_items(result.text, *suggestions);
  prompt.text = result.text;
  prompt.suggestions = std::move(*suggestions);
  prompt.session_id = session.session.id;
  prompt.result_id = result.id;
  prompt.book_revision = session.book.revision;
  // Revision 0 means the result has no saved edit. The resolve compares it with the stored
  // revision to notice an edit made in the meantime.
  prompt.result_revision = 0;
  prompt.auto_input = session.settings.auto_input;
  session.correction_prompt = std::move(prompt);
  if (auto s = advance_session_phase(session.session, session.session.id, SessionPhase::awaiting_correction); !s) {
    return fail(s.error());
  }
  session.notice_text = std::string(kReviewCorrection);
  return true;
}

}  // namespace kiv
