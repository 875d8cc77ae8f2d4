// From a taken-over recording to a stored result, and the result's way to
// the user: the answer in the voice bar or the delivery into the target.
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stop_token>

#include "base/clock.hpp"
#include "context/app_state.hpp"
#include "context/blocking_pool.hpp"
#include "context/events.hpp"
#include "context/services.hpp"
#include "core/base/utf8.hpp"
#include "core/completion/semantic.hpp"
#include "core/writing/input_scope.hpp"
#include "corrections/correction_prompt.hpp"
#include "corrections/result_corrections.hpp"
#include "models/credentials.hpp"
#include "models/routes.hpp"
#include "session/dictation.hpp"
#include "store/settings_save.hpp"
#include "views/setup.hpp"

namespace kiv {

namespace {

using namespace std::chrono_literals;

// Turns a finished recording into text in two model steps, transcription and refinement, stores
// the result and brings it to the user. `process_recording` works through the translation segments
// in order; each is cut into overlapping pieces, transcribed, joined, planned and refined, with
// previews put into the session on the way. Model calls go through `Run::call`, which ends the
// wait on cancellation or at the deadline. Session writes re-check the session id under its lock,
// since another dictation may have begun, and the session lock is taken before the database lock.
// Delivery either pastes the text or shows it as an answer.
AppState& app_state(App& app) { return app.state<AppState>(); }
Services& services(App& app) { return app.state<Services>(); }

// Sample counts for cutting: the last 64,000 samples before a piece's limit are searched in blocks
// of 3,200, which makes 20 blocks.
constexpr std::uint64_t kQuietWindow = 64'000;
constexpr std::uint64_t kQuietBlock = 3'200;
constexpr float kQuietLevel = 0.008f;
constexpr std::uint64_t kPieceOverlap = 4'000;
// Both overlap bounds count characters, not bytes. Fewer than four matching characters are not
// taken as a repetition.
constexpr std::size_t kShortestOverlap = 4;
constexpr std::size_t kLongestOverlap = 120;
constexpr std::uint64_t kShortestRecording = 4'000;
constexpr std::uint64_t kShortestSegment = 3'200;
constexpr std::size_t kTaskAppsLimit = 64 * 1024;

// Gives an empty string when the value is not an object, the key is missing or the member is not a
// string, so callers cannot tell these cases from an empty text.
std::string text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty selection counts as none, so the checks on the optional elsewhere mean that there is
// selected text.
std::optional<std::string> selection_of(const json::Value& target) {
  std::string s = text_member(target, "selection");
  if (s.empty()) return std::nullopt;
  return s;
}

ConnectionConfig config_of(const ResolvedConnection& c) { return ConnectionConfig{c.base, c.model, c.protocol}; }

std::string join_lines(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// What a processing call knows of itself beyond its inputs.
struct Run {
  App& app;
  std::uint64_t id;
  MonotonicClock::time_point deadline;
  // Tells a timeout from a cancellation; `abandoned` picks its message from it, so it must be
  // current before that call.
  bool timed_out = false;

  bool active() { return ensure_session_active(app, id).has_value(); }

  // Runs one model call on the blocking pool and waits for its answer, the
  // end of the session or the deadline; a wait given up asks the call to
  // stop and leaves it behind.
  template <class T>
  std::optional<ServiceAnswer<T>> call(std::function<ServiceAnswer<T>(std::stop_token)> request) {
    Services& sv = services(app);
    // The answer slot and the stop source are shared with the posted task, because a call that was
    // given up may still finish and set its answer after this function has returned.
    auto answer = std::make_shared<Handoff<ServiceAnswer<T>>>();
    auto stop = std::make_shared<std::stop_source>();
    bool posted =
        sv.blocking->post([answer, stop, request = std::move(request)] { answer->set(request(stop->get_token())); });
    // When the pool refuses the task, `timed_out` is left alone, so without an earlier timeout the
    // run ends as cancelled.
    if (!posted) return std::nullopt;
    auto value = answer->wait(*sv.clock, deadline, [this] { return !active(); });
    if (!value) {
      stop->request_stop();
      // The wait gives the same empty value for an ended session and a passed deadline; the clock
      // decides which one is reported.
      timed_out = sv.clock->now() >= deadline;
      return std::nullopt;
    }
    return value;
  }

  // The outcome of a wait that was given up.
  ProcessingOutcome abandoned() const { return ProcessingOutcome::failure(timed_out ? kSessionTimedOut : kCancelled); }

  bool past_deadline() {
    // Once set, the flag stays set, so later checks agree with an earlier timeout.
    timed_out = timed_out || services(app).clock->now() >= deadline;
    return timed_out;
  }
};

// The transcript fills both `original` and `text`, and the "unrefined" risk marks it as not yet
// refined. A preview goes to the session, not to the database.
ResultRecord preview_result(const std::string& text, const Profile& profile, const json::Value& target) {
  ResultRecord r;
  r.created = system_clock().now_unix();
  r.revision = profile.learned_revision;
  r.original = text;
  r.text = text;
  r.risks = {"unrefined"};
  r.app = text_member(target, "name");
  return r;
}

void store_preview(App& app, std::uint64_t id, ResultRecord preview) {
  auto s = app_state(app).session.lock();
  // Checked under the lock that guards the write, so a late preview cannot replace the result of a
  // newer or finished session.
  if (s->session.id == id && s->session.phase < SessionPhase::completed) s->result = std::move(preview);
}

using SegmentText = std::variant<std::string, ProcessingOutcome>;

// Transcribes the pieces one after another, since each text is joined to the one before. It
// returns either the segment's text or the outcome that ends the whole processing; `earlier`
// serves the previews.
SegmentText transcribe_segment(Run& run, const audio::Recording& recording, std::uint64_t start, std::uint64_t end,
                               const ResolvedConnection& speech, const std::string& key, const ProcessingInput& input,
                               const std::vector<std::string>& earlier) {
  auto pieces = cut_into_pieces(recording, start, end);
  if (!pieces) return ProcessingOutcome::failure(pieces.error());
  std::string text;
  for (const Piece& piece : *pieces) {
    if (run.past_deadline()) return run.abandoned();
    if (!run.active()) return ProcessingOutcome::failure(kCancelled);
    auto wav = audio::read_recording_wav(recording, piece.start, piece.end);
    if (!wav) return ProcessingOutcome::failure(wav.error());
    ModelService& models = *services(run.app).models;
    // The audio, connection, key and words are captured by value, because the call may outlive
    // this loop when the wait is given up. `models` is captured by reference and must therefore
    // outlive the pool's tasks.
    auto answer = run.call<std::string>([&models, wav = std::move(*wav), connection = config_of(speech), key,
                                         language = input.settings.language,
                                         words = input.settings.dictionary](std::stop_token stop) {
      return models.transcribe_audio(stop, wav, connection, key, language, words);
    });
    if (!answer || std::holds_alternative<Cancelled>(*answer)) return run.abandoned();
    if (auto* error = std::get_if<ServiceError>(&*answer)) {
      // A silent piece is skipped and not treated as a failure; silence counts once the whole
      // segment has no text.
      if (error->no_speech) continue;
      if (error->notice) return ProcessingOutcome::with_notice(*error->notice);
      return ProcessingOutcome::failure(error->message);
    }
    text = join_piece_text(text, std::get<std::string>(*answer));
    // The preview shows the finished segments plus this one as far as it has got, so the text
    // grows with each piece.
    std::vector<std::string> so_far = earlier;
    so_far.push_back(text);
    store_preview(run.app, run.id, preview_result(join_lines(so_far), input.profile, input.target));
  }
  if (utf8::trim(text).empty()) return ProcessingOutcome::with_notice(NoticeCode::no_speech);
  return text;
}

// One refinement with the text connection and, for a retryable failure,
// the configured backup.
std::optional<ServiceAnswer<RefinementOutcome>> refine(Run& run, const ResolvedConnection& text_route,
                                                       const std::string& key, const RefinementRequest& request,
                                                       const Settings& settings) {
  Services& sv = services(run.app);
  ModelService& models = *sv.models;
  auto first =
      run.call<RefinementOutcome>([&models, connection = config_of(text_route), key, request](std::stop_token stop) {
        return models.refine_with_review(stop, connection, key, request, 2);
      });
  // An empty value means the wait was given up; the backup is not tried then, because the session
  // or its time is over.
  if (!first) return first;
  auto* error = std::get_if<ServiceError>(&*first);
  // The first answer stands unless it is a retryable service error and a backup address is
  // configured. Cancelled calls hold no `ServiceError` and so return here too.
  if (!error || !error->retryable || settings.backup.base.empty()) return first;
  auto backup_key = read_connection_key(*sv.credentials, "backup", settings.backup.base);
  // A backup key that cannot be read replaces the first error in the answer.
  if (!backup_key) return ServiceAnswer<RefinementOutcome>(plain_service_error(backup_key.error()));
  auto second = run.call<RefinementOutcome>(
      [&models, connection = settings.backup, key = *backup_key, request](std::stop_token stop) {
        return models.refine_with_review(stop, connection, key, request, 1);
      });
  if (second) {
    if (auto* outcome = std::get_if<RefinementOutcome>(&*second)) {
      // Records that the text came through the backup and counts the failed first call as an
      // attempt: one attempt on the backup is reported as two.
      outcome->diagnostic.route = "backup/" + outcome->diagnostic.route;
      outcome->diagnostic.generation_attempts += 1;
    }
  }
  return second;
}

}  // namespace

// ---- pieces ----

Result<std::vector<Piece>> cut_into_pieces(const audio::Recording& recording, std::uint64_t start, std::uint64_t end) {
  // Splits [start, end) into pieces of at most `kPieceLimit` samples, preferring to cut in a quiet
  // place. Neighbouring pieces share 4,000 samples, so a word at the cut is heard whole in at
  // least one of them if it is short enough; `join_piece_text` then drops the repeated text.
  std::vector<Piece> pieces;
  std::uint64_t from = start;
  while (true) {
    const std::uint64_t limit = from + kPieceLimit;
    // Without a quiet block the piece ends exactly at its limit, or at `end` for the last piece.
    std::uint64_t cut = std::min(end, limit);
    if (end > limit) {
      auto window = audio::read_recording_range(recording, limit - kQuietWindow, limit);
      if (!window) return fail(window.error());
      const std::size_t n = window->size();
      const std::size_t blocks = (n + kQuietBlock - 1) / kQuietBlock;
      // Searches backwards, so the latest quiet block wins and the piece stays as long as
      // possible.
      for (std::size_t b = blocks; b-- > 0;) {
        const std::size_t first = b * kQuietBlock;
        const std::size_t last = std::min<std::size_t>(first + kQuietBlock, n);
        bool quiet = true;
        for (std::size_t i = first; i < last && quiet; ++i) {
          float v = (*window)[i];
          // A NaN sample makes the block count as loud, as a plain comparison of magnitudes would
          // not say so explicitly.
          quiet = !std::isnan(v) && std::fabs(v) < kQuietLevel;
        }
        if (quiet) {
          // Cuts at the end of the quiet block. If block 18 of 0 to 19 is quiet, `last` is 60,800
          // and the cut lies 3,200 samples before the limit.
          cut = limit - kQuietWindow + last;
          break;
        }
      }
    }
    pieces.push_back(Piece{from, cut});
    if (cut == end) break;
    // The earliest possible cut is 60,800 samples before the limit, and the overlap takes 4,000
    // more. `kPieceLimit` must therefore exceed 64,800, or the next piece would not start later
    // than this one and the loop would not end.
    from = cut - kPieceOverlap;
    if (from >= end) break;
  }
  return pieces;
}

// Joins two transcripts whose audio overlapped by removing the longest text that ends the first
// and begins the second. "we meet at noon" and "noon on Monday" share four characters and give "we
// meet at noon on Monday".
std::string join_piece_text(std::string_view text, std::string_view piece) {
  if (text.empty()) return std::string(piece);
  // Collects the byte offsets where characters start, so `k` counts characters and no slice splits
  // a UTF-8 sequence.
  std::vector<std::size_t> a_starts, b_starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (utf8::is_char_boundary(text, i)) a_starts.push_back(i);
  }
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (utf8::is_char_boundary(piece, i)) b_starts.push_back(i);
  }
  const std::size_t m = std::min(a_starts.size(), b_starts.size());
  if (m >= kShortestOverlap) {
    // Goes from long to short, so the first match is the longest one. The lower bound of four also
    // keeps the unsigned counter from passing zero.
    for (std::size_t k = std::min(m, kLongestOverlap); k >= kShortestOverlap; --k) {
      std::string_view tail = text.substr(a_starts[a_starts.size() - k]);
      // When `k` equals the number of characters in `piece` there is no next start, so the head is
      // the whole piece.
      std::string_view head = piece.substr(0, k < b_starts.size() ? b_starts[k] : piece.size());
      if (tail == head) return std::string(text) + std::string(piece.substr(head.size()));
    }
  }
  // Without an overlap nothing is dropped; the line break keeps the two texts apart.
  return std::string(text) + "\n" + std::string(piece);
}

std::vector<std::string> read_task_apps(const std::filesystem::path& folder) {
  std::ifstream in(folder / "task-apps.txt", std::ios::binary);
  if (!in) return {};
  // One byte more than the limit is requested, so a file that is too large can be told from one of
  // exactly 65,536 bytes.
  std::string text(kTaskAppsLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return {};
  text.resize(static_cast<std::size_t>(in.gcount()));
  // An oversized or invalid file is ignored as a whole, not cut short, which could leave half a
  // name in the list.
  if (text.size() > kTaskAppsLimit || !utf8::is_valid(text)) return {};
  std::vector<std::string> apps;
  std::size_t pos = 0;
  // `<=` lets a last line without a line break be handled like the others; after a final line
  // break it gives one empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = utf8::trim(std::string_view(text).substr(pos, nl - pos));
    if (!line.empty() && line.front() != '#') apps.emplace_back(line);
    pos = nl + 1;
  }
  return apps;
}

// ---- processing ----

ProcessingOutcome process_recording(App& app, std::uint64_t id, RecordingOrNotice input_recording,
                                    ProcessingInput input, MonotonicClock::time_point deadline) {
  // The caller passes either a recording or the notice explaining why there is none; the notice
  // ends processing before any service is used.
  if (auto* code = std::get_if<NoticeCode>(&input_recording)) return ProcessingOutcome::with_notice(*code);
  audio::Recording recording = std::move(std::get<audio::Recording>(input_recording));
  Services& sv = services(app);
  const std::uint64_t total = recording.file->samples();
  if (!recording.file->has_audio()) return ProcessingOutcome::with_notice(NoticeCode::no_audio);
  if (total < kShortestRecording) return ProcessingOutcome::with_notice(NoticeCode::too_short);

  // Connections, keys and segments are resolved before the first model call, so a configuration
  // error costs no transcription.
  auto routes = resolve_model_routes(input.settings, *sv.credentials);
  if (!routes) return ProcessingOutcome::failure(routes.error());
  auto speech_key = connection_key(routes->speech, "asr", *sv.credentials);
  if (!speech_key) return ProcessingOutcome::failure(speech_key.error());
  auto text_key = connection_key(routes->text, "llm", *sv.credentials);
  if (!text_key) return ProcessingOutcome::failure(text_key.error());
  auto segments = translation_segments(total, input.translation_switches);
  if (!segments) return ProcessingOutcome::failure(segments.error());

  std::vector<std::string> transcripts;
  std::vector<std::string> refined;
  std::vector<RefinementDiagnostic> diagnostics;
  std::vector<std::string> risks;
  // An interrupted recording is still processed up to where it broke off; the risk goes with the
  // result, and the user is told after delivery.
  if (recording.error) risks.push_back("audio_interrupted");
  const std::optional<std::string> selection = selection_of(input.target);
  // Selected text and translation switches are exclusive, so in the loop a request does not carry
  // both a selection and a translation.
  if (selection && !input.translation_switches.empty()) return ProcessingOutcome::failure(kSelectionWithTranslation);
  // Declared outside the loop because the stored record takes its scene and layout from the plan
  // of the last segment.
  WritingPlan plan;
  Run run{app, id, deadline};
  auto folder = state_folder(app.arguments());

  for (const auto& segment : *segments) {
    if (!run.active()) return ProcessingOutcome::failure(kCancelled);
    // One segment that is too short fails the whole recording, even when earlier segments are
    // already refined.
    if (segment.end - segment.start < kShortestSegment) return ProcessingOutcome::failure(kSegmentTooShort);
    auto transcript =
        transcribe_segment(run, recording, segment.start, segment.end, routes->speech, *speech_key, input, transcripts);
    if (auto* ended = std::get_if<ProcessingOutcome>(&transcript)) return *ended;
    if (!run.active()) return ProcessingOutcome::failure(kCancelled);
    transcripts.push_back(std::get<std::string>(transcript));

    auto task_apps = folder ? read_task_apps(*folder) : std::vector<std::string>();
    std::string label = text_member(input.target, "name") + " " + text_member(input.target, "bundle");
    // Planning, refinement and the constraint check all use this prepared text, while the record
    // keeps the raw transcript as its original.
    std::string prepared = find_number_fields(transcripts.back());
    plan = plan_writing(prepared, label, task_apps, input.profile);
    {
      ResultRecord preview = preview_result(join_lines(transcripts), input.profile, input.target);
      preview.scene = plan.scene;
      preview.layout = plan.layout;
      auto s = app_state(app).session.lock();
      // Checks and writes under one lock, so the preview and the refining notice cannot land in
      // another session.
      if (s->session.id == id && s->session.phase < SessionPhase::completed) {
        s->result = std::move(preview);
        s->notice_text = kRefining;
      }
    }
    RefinementRequest request;
    request.transcript = prepared;
    request.plan = plan;
    request.dictionary = input.settings.dictionary;
    // The translation language is set for segments recorded after a switch; the others are refined
    // in their own language.
    if (segment.switched) request.translation = input.settings.translation_language;
    request.selection = selection;
    request.completion_requested = input.settings.complete_book_titles;

    auto answer = refine(run, routes->text, *text_key, request, input.settings);
    if (!answer || std::holds_alternative<Cancelled>(*answer)) return run.abandoned();
    if (auto* error = std::get_if<ServiceError>(&*answer)) {
      if (error->notice) return ProcessingOutcome::with_notice(*error->notice);
      if (error->no_speech) return ProcessingOutcome::with_notice(NoticeCode::no_speech);
      return ProcessingOutcome::failure(error->message);
    }
    auto& outcome = std::get<RefinementOutcome>(*answer);
    // Added for each segment whose original text was kept, so the code can occur more than once in
    // the record.
    if (outcome.diagnostic.used_original) risks.push_back("unrefined");
    diagnostics.push_back(outcome.diagnostic);
    // The check compares the refined text with the transcript, which makes sense only when the one
    // rewords the other. A translation or an edit of selected text differs by design.
    if (!segment.switched && !selection) {
      for (auto& code : review_constraints(prepared, outcome.text)) risks.push_back(std::move(code));
    }
    refined.push_back(std::move(outcome.text));
  }
  if (!run.active()) return ProcessingOutcome::failure(kCancelled);
  if (run.past_deadline()) return run.abandoned();

  ResultRecord record;
  record.created = system_clock().now_unix();
  record.scene = plan.scene;
  record.layout = plan.layout;
  record.revision = input.profile.learned_revision;
  record.original = join_lines(transcripts);
  record.text = join_lines(refined);
  record.risks = std::move(risks);
  record.app = text_member(input.target, "name");
  record.refinement = std::move(diagnostics);

  bool review = false;
  {
    AppState& st = app_state(app);
    // Held from the check through the insert to the session update, so a cancellation cannot slip
    // in between and leave a stored result for a session that has ended.
    auto s = st.session.lock();
    if (s->session.id != id || s->session.phase >= SessionPhase::completed)
      return ProcessingOutcome::failure(kCancelled);
    {
      auto db = st.database.lock();
      auto stored = insert_result(*db, record);
      if (!stored) return ProcessingOutcome::failure(stored.error());
      // Continues with the record as stored, whose id is used below to look up edits and announce
      // the result.
      record = std::move(*stored);
    }
    s->result = record;
    s->notice_text = kReady;
    // A correction prompt is considered only for plain dictation, without a selection or
    // translation.
    auto opened = open_correction_prompt(*s, record, !selection && input.translation_switches.empty());
    if (!opened) return ProcessingOutcome::failure(opened.error());
    review = *opened;
  }
  // The session lock is released by now; the steps that follow take it themselves.
  emit_session_updated(app, review);
  set_session_shortcuts(app, review);
  // While a correction prompt is open, the text is not delivered here, since the user may still
  // change it.
  if (!review) finish_selection_request(app, id, input.target, record, input.settings.auto_input);
  // Comes after the delivery, which writes its own notice into the session.
  if (recording.error) show_interrupted_notice(app, id);
  (void)emit_result_ready(app, record.id);
  return ProcessingOutcome::done();
}

// ---- the result's way to the user ----

void finish_selection_request(App& app, std::uint64_t id, const json::Value& target, const ResultRecord& result,
                              bool auto_input) {
  AppState& st = app_state(app);
  // The database is read in a scope of its own, so its lock is gone before the session lock is
  // taken below, in keeping with the lock order.
  Result<std::optional<CorrectionEdit>> edit;
  {
    auto db = st.database.lock();
    edit = read_correction_edit(*db, result.id);
  }
  if (!edit) {
    auto s = st.session.lock();
    s->error = edit.error();
    return;
  }
  // A saved correction takes precedence over the generated text; `deliver_result` applies the same
  // rule.
  const std::string text = *edit ? (*edit)->text : result.text;
  const bool selection = selection_of(target).has_value();
  // A question about selected text is answered in the voice bar and not pasted over the selection.
  // The request to return to the source is best effort, and its result is ignored.
  if (selection && is_question_instruction(result.original)) {
    json::Value request = json::Value::object();
    request["action"] = "return_source";
    request["target"] = target;
    (void)services(app).platform->perform(std::move(request));
    set_answer(app, id, text);
    return;
  }
  if (!auto_input) {
    set_answer(app, id, text);
    return;
  }
  if (auto delivered = deliver_result(app, id); !delivered) {
    {
      auto s = st.session.lock();
      s->error = delivered.error();
    }
    // After a failed delivery the text is still shown as an answer, so the user does not lose it.
    set_answer(app, id, text);
    return;
  }
  emit_session_updated(app, false);
}

Status deliver_result(App& app, std::uint64_t id) {
  AppState& st = app_state(app);
  Services& sv = services(app);
  bool direct;
  {
    auto s = st.session.lock();
    // Direct delivery goes to the current target. Selected text rules it out, because the result
    // then belongs in the place where the selection was made.
    direct = !s->settings.windows_return_to_origin && !selection_of(s->target);
  }
  const std::uint64_t generation = sv.platform->paste_target_generation();
  json::Value request = json::Value::object();
  {
    auto s = st.session.lock();
    // Returning to the original target needs its numeric process id; direct delivery does without
    // one.
    if (!direct && !s->target.value("pid", json::Value()).is_number()) return fail(std::string(kNoExternalTarget));
    if (!s->result) return fail(std::string(kNoResultToDeliver));
    std::string text;
    {
      auto db = st.database.lock();
      auto edit = read_correction_edit(*db, s->result->id);
      if (!edit) return fail(edit.error());
      text = *edit ? (*edit)->text : s->result->text;
    }
    // Claimed after the target, result and text checks, so a failure in those leaves the session's
    // phase unchanged.
    if (auto claimed = claim_delivery(s->session, id); !claimed) return claimed;
    // Stored shortcuts were checked when saved; one that does not parse
    // after the claim ends the dictation instead of leaving it delivering.
    auto shortcuts = validate_shortcuts(s->settings.shortcuts);
    if (!shortcuts) {
      s->session.phase = SessionPhase::failed;
      s->error = shortcuts.error();
      return fail(shortcuts.error());
    }
    request["text"] = text;
    if (direct) {
      request["action"] = "deliver_current";
      request["generation"] = generation;
    } else {
      request["action"] = "deliver";
      request["target"] = s->target;
      request["return_to_target"] = true;
      request["allowed_key_events"] = std::uint64_t(1) + s->translation_switches.size();
      request["allowed_mouse_events"] = std::uint32_t(0) - s->overlay_clicks;
      auto paste = s->target.value("paste_transport", json::Value());
      // A missing or non-boolean `paste_transport` is sent as false.
      request["paste"] = paste.is_boolean() ? paste.get<bool>() : false;
    }
  }
  // Runs without the session lock, so other threads can use the session meanwhile. Its id and
  // phase are therefore checked again afterwards.
  auto answer = sv.platform->perform(std::move(request));
  auto s = st.session.lock();
  if (!answer) {
    auto p = s->session.phase;
    // A session that has been replaced or has already ended keeps its phase; one still between
    // preparing and delivering becomes failed.
    if (s->session.id == id && p >= SessionPhase::preparing && p <= SessionPhase::delivering) {
      s->session.phase = SessionPhase::failed;
    }
    s->error = answer.error();
    return fail(answer.error());
  }
  if (s->session.id != id) return fail("stale session");
  if (s->session.phase != SessionPhase::ready && s->session.phase != SessionPhase::delivering) {
    return fail("invalid transition");
  }
  s->session.phase = SessionPhase::completed;
  // Only an explicit `"verified": false` counts as unconfirmed. An answer without that member
  // compares null with false and is reported as sent.
  bool unconfirmed = answer->is_object() && answer->value("verified", json::Value()) == json::Value(false);
  if (unconfirmed) {
    s->error.clear();
    s->notice_text = kPasteUnconfirmed;
  } else {
    s->notice_text = kPasteSent;
  }
  if (s->result) {
    s->result->delivery = unconfirmed ? "paste_unconfirmed" : "paste_sent";
    // Writes the delivery state into the stored record while the session lock is held, in the
    // order session, then database. A failed update does not undo the paste, so it does not fail
    // the delivery.
    auto db = st.database.lock();
    (void)update_result(*db, *s->result);
  }
  return {};
}

}  // namespace kiv
