/*
 * Drives one dictation session through its phases, all kept in SessionData behind the session
 * lock. A start claims a fresh session id, captures the target, runs its checks and opens the
 * microphone; a stop, by hand or from the silence watcher, moves the recorder out and queues the
 * processing job. Outcomes then end up as a notice that times out or as an answer in the voice
 * bar. Slow work runs with the lock free, so it carries the session id and compares id and phase
 * again before it writes. Recorders are likewise moved out under the lock and destroyed after it
 * is released.
 */
#include "session/dictation.hpp"

#include <limits>
#include <memory>

#include "audio/recorder.hpp"
#include "context/app_state.hpp"
#include "context/events.hpp"
#include "context/services.hpp"
#include "corrections/book_store.hpp"
#include "models/routes.hpp"
#include "store/profile_store.hpp"
#include "store/settings_save.hpp"
#include "updater/updates.hpp"
#include "views/permissions.hpp"
#include "views/voicebar.hpp"
#include "views/windows.hpp"

namespace kiv {

namespace {

using namespace std::chrono_literals;

AppState& app_state(App& app) { return app.state<AppState>(); }
Services& services(App& app) { return app.state<Services>(); }

// Depends on the order of the enum. The phases that end a session must stay at or after completed,
// or a late job could overwrite a session that has already ended.
bool is_final(SessionPhase p) { return p >= SessionPhase::completed; }

// Reads an integer without throwing: a non-object, a missing key, a float or a string all give
// nullopt.
std::optional<std::int64_t> integer_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above the signed maximum would turn negative in the conversion below; 2^63
  // would come out as -2^63.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

bool has_selection_text(const json::Value& target) {
  if (!target.is_object()) return false;
  auto it = target.find("selection");
  return it != target.end() && it->is_string() && !it->get<std::string>().empty();
}

// The silence condition of the watcher, read under the session lock.
bool silence_holds(const SessionData& s) {
  // The recorder is gone once a stop or a cancel has moved it out, and then the condition is
  // false. Speech must also have been seen, so a silent opening never counts. With silence_seconds
  // at 2 the threshold is 2000 ms: 1 s of silence is too short, 2.25 s is enough.
  if (!s.recorder) return false;
  auto status = s.recorder->status();
  return status && !status->unavailable && status->speech_seen &&
         status->silence_ms >= std::uint64_t(status->silence_seconds) * 1000;
}

// An early end of the start: the finishing step decides what the user sees.
Status end_start(App& app, std::uint64_t id, ProcessingOutcome outcome) {
  finish_processing(app, id, std::move(outcome));
  // The start reports success even though the session ended, because the outcome was already
  // handled above. Returning an error would make the shortcut path store it again and open the
  // main window.
  return {};
}

void clear_notice_later(App& app, std::uint64_t id, std::uint64_t generation, MonotonicClock::duration delay,
                        bool interrupted_only) {
  (void)services(app).timers->after(delay, [&app, id, generation, interrupted_only] {
    bool cleared = false;
    {
      auto s = app_state(app).session.lock();
      // The generation ties the timer to the notice it was set for. If notice 5 is replaced by
      // notice 6, the timer of 5 finds a different number and leaves 6 to its own timer.
      if (s->session.id == id && s->notice_generation == generation && s->notice &&
          (!interrupted_only || *s->notice == NoticeCode::recording_interrupted)) {
        s->notice.reset();
        cleared = true;
      }
    }
    if (cleared) emit_session_updated(app, false);
  });
}

// Runs on the main thread: shows the bar when the session `id` still wants it.
void show_voicebar(App& app, std::uint64_t id) {
  {
    auto s = app_state(app).session.lock();
    if (s->session.id != id) return;
    // A session that ended with neither notice nor answer has nothing to show. This matters
    // because the call was posted, and a cancel may have come in between.
    if (is_final(s->session.phase) && !s->notice && s->answer.empty()) return;
  }
  show_voicebar_window(app);
}

}  // namespace

// ---- guards ----

bool is_busy_phase(SessionPhase p) {
  // ready is not in the list, so a result that waits for delivery does not block a new start.
  return p == SessionPhase::preparing || p == SessionPhase::listening || p == SessionPhase::processing ||
         p == SessionPhase::awaiting_correction || p == SessionPhase::delivering;
}

// The answer holds only for the moment of the call, since the lock is released on return. Code
// that writes afterwards must compare the id again under its own lock.
Status ensure_session_active(App& app, std::uint64_t id) {
  auto s = app_state(app).session.lock();
  if (s->session.id == id && !is_final(s->session.phase)) return {};
  return fail(std::string(kCancelled));
}

bool dictation_busy(App& app) {
  auto s = app_state(app).session.lock();
  return is_busy_phase(s->session.phase);
}

// ---- start ----

Status start_session(App& app, bool translation) {
  AppState& st = app_state(app);
  Services& sv = services(app);

  Settings settings;
  Profile profile;
  corrections::Book book;
  {
    // The database lock is released before the session lock is taken, so the two are not nested
    // here. A failed load returns before an id is claimed and leaves the previous session as it
    // was.
    auto db = st.database.lock();
    settings = load_settings(*db);
    profile = load_profile(db->handle());
    auto loaded = corrections::load_correction_book(db->handle());
    if (!loaded) return fail(loaded.error());
    book = std::move(*loaded);
  }

  auto* updates = app.try_state<updater::Updates>();
  std::uint64_t id = 0;
  {
    auto s = st.session.lock();
    if (updates && updates->installing.load()) return fail(std::string(kInstallingUpdate));
    // This check and the claim below share one lock, so two starts at the same moment cannot both
    // pass.
    if (is_busy_phase(s->session.phase)) return fail(std::string(kStartBusy));
    // The id must never wrap round to 0: late jobs and timers are told apart from the current
    // session by id alone.
    if (s->session.id == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(kSessionLimit));
    id = ++s->session.id;
    s->session.phase = SessionPhase::preparing;
    s->session.delivery_claimed = false;
    sv.platform->clear_paste_target();
    sv.platform->invalidate_uia_captures();
    s->settings = settings;
    s->profile = profile;
    s->book = book;
    s->correction_prompt.reset();
    s->resolved_correction_session.reset();
    s->target = json::Value::object();
    s->translation_switches.clear();
    // The list holds the sample positions where translation flips. A start with translation gives
    // {0}; a switch at sample 32000 makes it {0, 32000}, on from the beginning and off from there.
    if (translation) s->translation_switches.push_back(0);
    s->translating = translation;
    s->error.clear();
    s->result.reset();
    s->answer.clear();
    s->overlay_clicks = 0;
    s->listening_since.reset();
    s->auto_stopped = false;
    s->notice.reset();
    s->notice_text = kPreparingMicrophone;
  }

  // The target.
  auto captured = sv.platform->capture_target(true);
  if (!captured) return end_start(app, id, ProcessingOutcome::failure(captured.error()));
  json::Value target = captured->is_object() ? std::move(*captured) : json::Value::object();
  if (settings.windows_compatible_input) {
    target["paste_transport"] = true;
    bool supported = target.value("delivery_supported", json::Value()) == json::Value(true);
    auto hwnd = integer_member(target, "hwnd");
    auto pid = integer_member(target, "pid");
    // The ranges are checked before the casts. A negative handle would become a huge unsigned
    // number, and a pid of 4294967297 would be cut to 1 and name another process.
    if (!supported && hwnd && *hwnd >= 0 && pid && *pid >= 0 && *pid <= std::numeric_limits<std::uint32_t>::max()) {
      auto check =
          sv.platform->compat_paste_class_check(static_cast<std::uint64_t>(*hwnd), static_cast<std::uint32_t>(*pid));
      if (check && check->is_object()) {
        // The answer is laid over the target, and a key present in both takes the value from the
        // check.
        for (auto it = check->begin(); it != check->end(); ++it) target[it.key()] = it.value();
      }
    }
  }
  // The app's own window is not kept as a target; the session goes on with an empty one.
  if (target.value("bundle", json::Value()) == json::Value(std::string(kOwnBundle))) target = json::Value::object();
  app.shell().pin_display_of_focused_window(false);
  {
    std::int64_t pid = integer_member(target, "pid").value_or(0);
    auto focused = app.shell().focused_window_pid();
    // The focused window counts only if it belongs to the captured process, as focus may have
    // moved since the capture. A target without a pid compares as 0.
    bool same = focused && *focused == pid;
    if (same) app.shell().pin_display_of_focused_window(true);
    target["display_id"] = same ? 1 : 0;
  }
  // The platform calls above ran without the lock, so a cancel may have arrived meanwhile.
  if (!ensure_session_active(app, id)) return end_start(app, id, ProcessingOutcome::failure(kCancelled));
  {
    auto s = st.session.lock();
    if (s->session.id == id) s->target = target;
  }

  // The checks.
  auto length = integer_member(target, "length");
  // A positive length without text means that something is selected but could not be read, such as
  // length 5 with an empty selection. Length 0 or no length at all passes, because dictation needs
  // no selection.
  if (target.value("selection_error", json::Value()) == json::Value(true) ||
      (length && *length > 0 && !has_selection_text(target))) {
    return end_start(app, id, ProcessingOutcome::with_notice(NoticeCode::selection_unreadable));
  }
  if (!sv.audio->default_input_device()) {
    return end_start(app, id, ProcessingOutcome::with_notice(NoticeCode::no_microphone));
  }
  if (auto routes = resolve_model_routes(settings, *sv.credentials); !routes) {
    return end_start(app, id, ProcessingOutcome::failure(routes.error()));
  }
  if (auto valid = validate_settings(settings); !valid) {
    return end_start(app, id, ProcessingOutcome::failure(valid.error()));
  }
  if (!ensure_session_active(app, id)) return end_start(app, id, ProcessingOutcome::failure(kCancelled));
  set_session_shortcuts(app, true);

  // The microphone.
  auto recorder = audio::start_recorder(settings.auto_stop, settings.silence_seconds, *sv.audio);
  if (!recorder) {
    microphone_verified.store(false);
    // The device is looked up again because it may have vanished since the earlier check; the
    // notice then says that there is none rather than that it cannot be used.
    bool device = sv.audio->default_input_device().has_value();
    return end_start(
        app, id,
        ProcessingOutcome::with_notice(device ? NoticeCode::microphone_unavailable : NoticeCode::no_microphone));
  }
  microphone_verified.store(true);
  // Both holders are declared outside the locked block, so that a recorder is torn down only after
  // the lock is released.
  std::unique_ptr<audio::Recorder> earlier;
  std::unique_ptr<audio::Recorder> refused;
  Status advanced;
  {
    auto s = st.session.lock();
    // Opening the microphone takes time, and the session may have been cancelled or replaced by
    // now. The new recorder is then refused instead of being stored in a session that no longer
    // wants it.
    if (s->session.id != id || is_final(s->session.phase)) {
      refused = std::move(*recorder);
    } else {
      earlier = std::move(s->recorder);
      s->recorder = std::move(*recorder);
      s->listening_since = sv.clock->now();
      advanced = advance_session_phase(s->session, id, SessionPhase::listening);
      if (advanced) {
        s->notice_text = kListening;
      } else {
        refused = std::move(s->recorder);
      }
    }
  }
  earlier.reset();
  if (refused) {
    refused.reset();  // its capture stops and its file goes
    // advanced keeps its default, success, when the session was already gone, and the start then
    // ends quietly. Only a refused phase change is reported as a failure.
    if (!advanced) return end_start(app, id, ProcessingOutcome::failure(advanced.error()));
    return {};
  }
  emit_session_updated(app, true);
  if (settings.auto_stop) {
    (void)sv.blocking->post([&app, id] { watch_auto_stop(app, id); });
  }
  return {};
}

// ---- toggle, stop, watcher, cancel ----

Status toggle_session(App& app) {
  SessionPhase phase;
  std::uint64_t id;
  bool auto_stopped;
  {
    // The values are a snapshot and may be stale once the lock is free. That is harmless, as
    // stop_and_process and start_session check id and phase again.
    auto s = app_state(app).session.lock();
    phase = s->session.phase;
    id = s->session.id;
    auto_stopped = s->auto_stopped;
  }
  if (phase == SessionPhase::listening) return stop_and_process(app, id, false);
  // The silence watcher may stop the recording just before the user presses the key. The press
  // then counts as done, instead of giving a busy error.
  if (phase == SessionPhase::processing && auto_stopped) return {};
  if (is_busy_phase(phase)) return fail(std::string(kToggleBusy));
  return start_session(app, false);
}

// Allows 420 s plus 2 s for each full second recorded, up to an hour. One minute of audio gives
// 540 s, and the cap is reached at 1590 s. An unknown length gets the base alone.
MonotonicClock::duration processing_limit(std::optional<std::uint64_t> samples) {
  if (!samples) return 420s;
  std::uint64_t seconds = *samples / audio::kRecordingRate;
  return std::chrono::seconds(std::min<std::uint64_t>(420 + 2 * seconds, 3600));
}

Status stop_and_process(App& app, std::uint64_t id, bool automatic) {
  std::unique_ptr<audio::Recorder> recorder;
  ProcessingInput input;
  {
    auto s = app_state(app).session.lock();
    // The watcher saw the silence under an earlier lock, and speech may have resumed since.
    // Testing again under the lock that changes the phase keeps the recording going in that case.
    if (automatic && !silence_holds(*s)) return {};
    // A stale or repeated stop is no error. Whoever changes the phase first takes the recorder,
    // and a second caller leaves here.
    if (s->session.id != id || s->session.phase != SessionPhase::listening) return {};
    // Listening never lacks a recorder; should it, the session must not be
    // left in processing: it fails below with the missing-recording text.
    if (s->recorder) {
      s->session.phase = SessionPhase::processing;
      s->auto_stopped = automatic;
      s->notice_text = kTranscribing;
      s->listening_since.reset();
      // Only the live flag is reset; the switch positions still go to the processing job through
      // the input.
      s->translating = false;
      recorder = std::move(s->recorder);
      input = ProcessingInput{s->settings, s->profile, s->target, s->translation_switches};
    }
  }
  if (!recorder) {
    fail_session(app, id, std::string(kRecordingMissing));
    return {};
  }
  // The job must stay usable below if the queue refuses it, so the lambda has to be copyable,
  // which a captured unique_ptr would prevent. Through the shared pointer its copies refer to the
  // same recorder.
  auto held = std::make_shared<std::unique_ptr<audio::Recorder>>(std::move(recorder));
  auto process = [&app, id, held, input = std::move(input)]() mutable {
    auto taken = audio::take_recording(std::move(*held));
    // This notice stands if the recording cannot be taken, so process_recording is called either
    // way.
    RecordingOrNotice recording = NoticeCode::microphone_unavailable;
    std::optional<std::uint64_t> samples;
    if (taken) {
      samples = taken->file->samples();
      recording = std::move(*taken);
    }
    const MonotonicClock& clock = *services(app).clock;
    // The deadline starts once the recording is taken, so time spent waiting in the queue does not
    // count against it.
    auto deadline = clock.now() + processing_limit(samples);
    auto outcome = process_recording(app, id, std::move(recording), std::move(input), deadline);
    finish_processing(app, id, std::move(outcome));
  };
  // If the queue refuses the job, it runs on the calling thread. That blocks the caller until it
  // is done but keeps the session from staying in processing.
  if (!services(app).blocking->post(process)) process();
  return {};
}

void watch_auto_stop(App& app, std::uint64_t id) {
  const MonotonicClock& clock = *services(app).clock;
  // Takes the session lock itself, so it must not be called while that lock is held.
  auto left_listening = [&app, id] {
    auto s = app_state(app).session.lock();
    return s->session.id != id || s->session.phase != SessionPhase::listening;
  };
  while (true) {
    sleep_on(clock, 100ms, left_listening);
    bool stop = false;
    {
      auto s = app_state(app).session.lock();
      if (s->session.id != id || s->session.phase != SessionPhase::listening) return;
      stop = silence_holds(*s);
    }
    // The result is not needed. After a real stop the next round finds another phase and returns;
    // if speech resumed in between, nothing changed and the watch goes on.
    if (stop) (void)stop_and_process(app, id, true);
  }
}

void cancel_session(App& app) {
  std::unique_ptr<audio::Recorder> recorder;
  {
    auto s = app_state(app).session.lock();
    auto p = s->session.phase;
    // A session in delivering keeps its phase, as does one that has already ended, but the fields
    // below are cleared whatever the phase. Processing under way is not interrupted here; it meets
    // the changed phase at its next check.
    if (p == SessionPhase::preparing || p == SessionPhase::listening || p == SessionPhase::processing ||
        p == SessionPhase::awaiting_correction || p == SessionPhase::ready) {
      s->session.phase = SessionPhase::cancelled;
    }
    s->notice.reset();
    s->answer.clear();
    s->translating = false;
    s->correction_prompt.reset();
    s->listening_since.reset();
    s->notice_text = kCancelledText;
    recorder = std::move(s->recorder);
  }
  Services& sv = services(app);
  sv.platform->clear_paste_target();
  sv.platform->invalidate_uia_captures();
  // Dropped only now, with the lock free.
  recorder.reset();
  emit_session_updated(app, false);
  set_session_shortcuts(app, false);
}

// ---- translation ----

Result<bool> switch_translation(App& app) {
  SessionPhase phase;
  {
    auto s = app_state(app).session.lock();
    phase = s->session.phase;
  }
  if (!is_busy_phase(phase)) {
    // A start can return success although the session ended early with a notice. The flag is
    // therefore read back instead of being assumed true.
    if (auto started = start_session(app, true); !started) return fail(started.error());
    auto s = app_state(app).session.lock();
    return s->translating;
  }
  bool translating;
  {
    auto s = app_state(app).session.lock();
    // Checked afresh, because the phase read above may have changed. Preparing is refused too,
    // since there is no recording position yet.
    if (s->session.phase != SessionPhase::listening) return fail(std::string(kSwitchBusy));
    // The initial 0 counts as well, so a session started with translation allows 11 further
    // switches.
    if (s->translation_switches.size() >= 12) return fail(std::string(kTranslationLimit));
    if (!s->recorder) return fail(std::string(kMicrophoneNotReady));
    std::uint64_t position = s->recorder->samples();
    // Two switches at one position would enclose no audio. Pressing the key before the first
    // sample of a translated session gives 0 again and is refused.
    if (!s->translation_switches.empty() && s->translation_switches.back() == position) {
      return fail(std::string(kSwitchTooFast));
    }
    s->translation_switches.push_back(position);
    s->translating = !s->translating;
    translating = s->translating;
  }
  (void)broadcast_session_updated(app);
  return translating;
}

// ---- shortcut actions ----

void run_hotkey_action(App& app, HotkeySlot slot) {
  AppState& st = app_state(app);
  if (slot == HotkeySlot::cancel) {
    cancel_session(app);
    return;
  }
  if (slot == HotkeySlot::translate) {
    auto switched = switch_translation(app);
    if (!switched) {
      auto s = st.session.lock();
      // A failed switch only stores its text; unlike the record shortcut below, it does not open
      // the main window.
      s->error = switched.error();
    }
    return;
  }
  bool waiting = false;
  std::uint64_t id = 0;
  json::Value pid;
  {
    auto s = st.session.lock();
    if (s->session.phase == SessionPhase::awaiting_correction) return;
  }
  {
    auto s = st.session.lock();
    // A finished result waits for delivery only if no answer is on show and the target had no
    // selected text.
    waiting = s->session.phase == SessionPhase::ready && s->answer.empty() && !has_selection_text(s->target);
    if (waiting) {
      id = s->session.id;
      pid = s->target.is_object() ? s->target.value("pid", json::Value()) : json::Value();
    }
  }
  Status outcome;
  if (waiting) {
    auto fresh = services(app).platform->capture_target(false);
    json::Value now = fresh && fresh->is_object() ? *fresh : json::Value::object();
    json::Value fresh_pid = now.value("pid", json::Value());
    // The result is delivered only if the process in front is still the one dictated into. The
    // number test matters because two missing pids are both null and would compare equal.
    // Otherwise the toggle starts a new session, as ready is not busy.
    if (fresh_pid.is_number() && fresh_pid == pid) {
      outcome = deliver_result(app, id);
    } else {
      outcome = toggle_session(app);
    }
  } else {
    outcome = toggle_session(app);
  }
  if (!outcome) {
    {
      auto s = st.session.lock();
      s->error = outcome.error();
    }
    (void)app.shell().post([&app] { show_main_window(app); });
  }
}

// ---- notices and answers ----

void emit_session_updated(App& app, bool show) {
  (void)app.shell().emit("session-updated", json::Value(nullptr));
  if (!show) {
    (void)app.shell().post([&app] {
      if (app.shell().has_window(kVoicebarLabel)) hide_window(app, kVoicebarLabel);
    });
    return;
  }
  std::uint64_t id;
  {
    auto s = app_state(app).session.lock();
    // The id is fixed now and compared when the posted call runs, so that a late call does not
    // show the bar for a newer session.
    id = s->session.id;
  }
  (void)app.shell().post([&app, id] {
    if (app.shell().has_window(kVoicebarLabel)) show_voicebar(app, id);
  });
}

void set_session_shortcuts(App& app, bool active) {
  auto& hook = services(app).session_shortcuts;
  // The hook may be unset, but the tray is updated either way.
  if (hook) hook(active);
  // The tray's cancel item is there while the cancel shortcut is.
  (void)app.shell().post([&app] { follow_tray(app); });
}

void set_answer(App& app, std::uint64_t id, std::string answer) {
  {
    auto s = app_state(app).session.lock();
    auto p = s->session.phase;
    // Only these three phases can take an answer. ready moves on to completed, while failed stays
    // failed, which lets fail_session show its text this way.
    if (s->session.id != id ||
        (p != SessionPhase::ready && p != SessionPhase::completed && p != SessionPhase::failed)) {
      return;
    }
    if (p == SessionPhase::ready) s->session.phase = SessionPhase::completed;
    s->answer = std::move(answer);
    s->notice.reset();
  }
  emit_session_updated(app, true);
}

Result<json::Value> dismiss_answer(App& app, std::string_view window) {
  if (window != kVoicebarLabel) return fail(std::string(kVoiceBarOnly));
  bool cleared = false;
  {
    auto s = app_state(app).session.lock();
    if (!s->answer.empty()) {
      s->answer.clear();
      cleared = true;
    }
  }
  // With no answer on show the call still succeeds, but sends no event and leaves the bar alone.
  if (cleared) emit_session_updated(app, false);
  return json::Value(nullptr);
}

void show_interrupted_notice(App& app, std::uint64_t id) {
  std::uint64_t generation;
  {
    auto s = app_state(app).session.lock();
    auto p = s->session.phase;
    // This notice has the lowest rank: it never replaces another notice or an answer.
    if (s->session.id != id || (p != SessionPhase::ready && p != SessionPhase::completed) || s->notice ||
        !s->answer.empty()) {
      return;
    }
    generation = ++s->notice_generation;
    s->notice = NoticeCode::recording_interrupted;
  }
  emit_session_updated(app, true);
  clear_notice_later(app, id, generation, 6s, true);
}

// ---- finishing ----

void finish_processing(App& app, std::uint64_t id, ProcessingOutcome outcome) {
  using Kind = ProcessingOutcome::Kind;
  // The job has already brought the session to its end, so nothing is left to do.
  if (outcome.kind == Kind::finished) return;
  if (outcome.kind == Kind::failed) {
    // A cancelled job stays silent, since the cancel has already updated the session and the
    // display.
    if (outcome.message != kCancelled) fail_session(app, id, std::move(outcome.message));
    return;
  }
  const NoticeCode code = outcome.notice;
  const bool selection_code =
      code == NoticeCode::selection_out_of_scope || code == NoticeCode::selection_scope_unavailable;
  if (!selection_code) {
    bool kept;
    {
      auto s = app_state(app).session.lock();
      // If part of the text was already produced, a bare notice would hide it. The session fails
      // instead, and fail_session shows the kept text. The two selection notices are exempt and
      // drop the result below.
      kept = s->result.has_value();
    }
    if (kept) {
      fail_session(app, id, std::string(kPartialAudio));
      return;
    }
  }
  std::unique_ptr<audio::Recorder> recorder;
  std::uint64_t generation;
  {
    auto s = app_state(app).session.lock();
    if (s->session.id != id || is_final(s->session.phase)) return;
    // idle and delivering keep their phase; any other phase that gets this far becomes cancelled.
    if (s->session.phase != SessionPhase::idle && s->session.phase != SessionPhase::delivering) {
      s->session.phase = SessionPhase::cancelled;
    }
    recorder = std::move(s->recorder);
    s->listening_since.reset();
    s->translating = false;
    // A new number makes timers of earlier notices ineffective, so this one stays for its full 4
    // s.
    generation = ++s->notice_generation;
    s->notice = code;
    if (selection_code) {
      s->result.reset();
      s->answer.clear();
    }
    s->error.clear();
    s->notice_text.clear();
  }
  recorder.reset();
  set_session_shortcuts(app, false);
  emit_session_updated(app, true);
  clear_notice_later(app, id, generation, 4s, false);
}

void fail_session(App& app, std::uint64_t id, std::string message) {
  {
    auto s = app_state(app).session.lock();
    // The first end wins: a failure that arrives after the session has ended, or for an older id,
    // changes nothing.
    if (s->session.id != id || is_final(s->session.phase)) return;
    if (s->session.phase != SessionPhase::idle) s->session.phase = SessionPhase::failed;
    s->notice.reset();
    s->error = message;
    s->notice_text = kFailedNotice;
    s->listening_since.reset();
  }
  // Called between two locked blocks, because the hook is outside code and should not run under
  // the session lock.
  set_session_shortcuts(app, false);
  std::optional<std::string> kept;
  {
    auto s = app_state(app).session.lock();
    if (s->result) kept = s->result->text;
  }
  std::string answer = std::move(message);
  // Text produced before the failure is appended to the message, so the user can still read it in
  // the voice bar.
  if (kept) answer += std::string(kRetainedSeparator) + *kept;
  set_answer(app, id, std::move(answer));
}

}  // namespace kiv
