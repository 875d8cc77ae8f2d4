#pragma once
// The one dictation the program runs at a time: its start, stop, cancel and
// guards, the translation switch, the shortcut actions, the processing of a
// recording into a stored result, the finishing steps and the delivery.
//
// Every step works on the session data under the session mutex for a few
// field reads or writes only; the mutex is never held across a wait, a
// blocking call, an emission or a main-thread post. Every task carries the
// session id it was started for and writes only while that id is current.
// Lock order: session, then the hotkeys, then the database; a recorder is
// dropped only after the session mutex is released (its drop joins threads).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/recording_file.hpp"
#include "base/monotonic_clock.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/profile/profile.hpp"
#include "core/session/notice.hpp"
#include "core/session/session_phase.hpp"
#include "store/results.hpp"
#include "store/settings.hpp"

namespace kiv {

inline constexpr std::string_view kToggleBusy =
    "正在处理，可使用取消快捷键或取消按钮 / Busy; use your cancel shortcut or button";
inline constexpr std::string_view kSwitchBusy =
    "正在处理，请等待或取消本次录音 / Busy; wait or cancel the current recording";
inline constexpr std::string_view kStartBusy = "busy";
inline constexpr std::string_view kInstallingUpdate = "正在安装更新，请稍候 / Installing update; please wait";
inline constexpr std::string_view kSessionLimit = "session limit";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kRecordingMissing = "录音缺失";
inline constexpr std::string_view kSessionTimedOut = "本次处理等待超时，已停止请求 / Session timed out";
inline constexpr std::string_view kCaptureFailed = "读取输入位置失败";
inline constexpr std::string_view kTranslationLimit = "本次翻译切换已达12次，请先结束录音";
inline constexpr std::string_view kMicrophoneNotReady = "麦克风未就绪";
inline constexpr std::string_view kSwitchTooFast = "切换太快，请稍后重试";
inline constexpr std::string_view kSelectionWithTranslation = "本版选区指令与局部翻译不能同时使用，请分两次操作";
inline constexpr std::string_view kSegmentTooShort =
    "翻译边界片段过短，请留出短暂停顿后切换 / Translation segment too short";
inline constexpr std::string_view kPartialAudio =
    "部分语音未识别，已保留前面识别出的文字 / Part of the audio was empty; earlier text was preserved";
inline constexpr std::string_view kFailedNotice = "处理失败，转写结果如有已保留 / Failed";
inline constexpr std::string_view kRetainedSeparator = "\n\n已保留识别文字 / Retained transcription:\n";
inline constexpr std::string_view kNoExternalTarget = "没有外部输入目标，请复制结果 / Copy the result";
inline constexpr std::string_view kNoResultToDeliver = "无可输入结果";
inline constexpr std::string_view kPasteSent = "已发送输入 / Paste sent";
inline constexpr std::string_view kPasteUnconfirmed =
    "已派发粘贴，接收未核验；结果已保存在历史 / Paste dispatched; receipt unverified. Result saved in History.";
inline constexpr std::string_view kVoiceBarOnly = "Voice bar only";
inline constexpr std::string_view kPreparingMicrophone = "准备麦克风 / Preparing microphone";
inline constexpr std::string_view kListening = "聆听中 / Listening";
inline constexpr std::string_view kTranscribing = "识别中 / Transcribing";
inline constexpr std::string_view kCancelledText = "已取消 / Cancelled";
inline constexpr std::string_view kRefining = "思考中 / Refining";
inline constexpr std::string_view kReady = "已整理 / Ready";
// The program's own identifier as a capture reports it.
inline constexpr std::string_view kOwnBundle = "app.zenmar.windows";

enum class HotkeySlot : std::uint8_t { record = 0, translate = 1, cancel = 2 };

// How a processing (or an early end of a start) ends.
struct ProcessingOutcome {
  enum class Kind : std::uint8_t { finished, notice, failed };
  Kind kind = Kind::finished;
  NoticeCode notice = NoticeCode::no_audio;
  std::string message;

  static ProcessingOutcome done() { return {}; }
  static ProcessingOutcome with_notice(NoticeCode code) { return {Kind::notice, code, {}}; }
  static ProcessingOutcome failure(std::string_view message) { return {Kind::failed, {}, std::string(message)}; }
  bool operator==(const ProcessingOutcome&) const = default;
};

// ---- start, stop, cancel, guards ----
Status start_session(App& app, bool translation);
Status toggle_session(App& app);
// Steps up to the take-over run on the caller's thread; the processing is
// handed to the blocking pool.
Status stop_and_process(App& app, std::uint64_t id, bool automatic);
// The silence watcher's loop; returns when the session left listening.
void watch_auto_stop(App& app, std::uint64_t id);
void cancel_session(App& app);
// Success while `id` is current and the phase is below completed; else
// "cancelled".
Status ensure_session_active(App& app, std::uint64_t id);
// Whether the phase is preparing … delivering (the permission reset's guard).
bool dictation_busy(App& app);
// Preparing, listening, processing, awaiting_correction or delivering.
bool is_busy_phase(SessionPhase phase);

// ---- translation and shortcuts ----
Result<bool> switch_translation(App& app);
void run_hotkey_action(App& app, HotkeySlot slot);

// ---- notices and answers ----
void emit_session_updated(App& app, bool show);
void set_session_shortcuts(App& app, bool active);
void set_answer(App& app, std::uint64_t id, std::string answer);
Result<json::Value> dismiss_answer(App& app, std::string_view window);
void show_interrupted_notice(App& app, std::uint64_t id);

// ---- processing ----
struct ProcessingInput {
  Settings settings;
  Profile profile;
  json::Value target = json::Value::object();
  std::vector<std::uint64_t> translation_switches;
};
// A recording, or the notice the stop decided on instead.
using RecordingOrNotice = std::variant<audio::Recording, NoticeCode>;
ProcessingOutcome process_recording(App& app, std::uint64_t id, RecordingOrNotice recording, ProcessingInput input,
                                    MonotonicClock::time_point deadline);
void finish_processing(App& app, std::uint64_t id, ProcessingOutcome outcome);
void fail_session(App& app, std::uint64_t id, std::string message);
void finish_selection_request(App& app, std::uint64_t id, const json::Value& target, const ResultRecord& result,
                              bool auto_input);
Status deliver_result(App& app, std::uint64_t id);

// ---- pieces ----
struct Piece {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const Piece&) const = default;
};
inline constexpr std::uint64_t kPieceLimit = 1'440'000;
Result<std::vector<Piece>> cut_into_pieces(const audio::Recording& recording, std::uint64_t start, std::uint64_t end);
std::string join_piece_text(std::string_view text, std::string_view piece);

// The task applications of "task-apps.txt" in `folder`: at most 64 KiB of
// UTF-8, else (or when missing) the empty list.
std::vector<std::string> read_task_apps(const std::filesystem::path& folder);
// The processing time limit for a recording of `samples` 16 kHz samples.
MonotonicClock::duration processing_limit(std::optional<std::uint64_t> samples);

}  // namespace kiv
