#pragma once
// A whole dictation through the real program on the test desktop: the
// user's connections point at a scripted service on a loopback port, their
// keys sit in the keyring, a GTK window of our own holds the focus, the
// record chord is pressed with XTest and the speech is played into the
// virtual microphone. Used by the end-to-end tests and the dictation bench;
// both run it in a desktop of its own (scripts/with-desktop.sh).
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "delivery/testing/child_process.hpp"
#include "models/testing/fake_model_server.hpp"
#include "store/results.hpp"
#include "store/settings.hpp"

namespace kiv::testing {

inline constexpr std::string_view kSpokenText = "hello world, this is the dictation test";
inline constexpr std::string_view kTranscript = "hello world this is the dictation test";
inline constexpr std::string_view kRefined = "Hello world, this is the dictation test.";
inline constexpr std::string_view kSpeechKey = "sk-speech-e2e-Key";
inline constexpr std::string_view kTextKey = "sk-text-e2e-Key";

// The service's answers of a happy dictation: the transcript, and the
// refinement as the text connection gives it (text and name annotations).
ScriptedAnswer transcript_answer();
ScriptedAnswer refined_answer();

// One change of a fixture field, stamped on CLOCK_MONOTONIC.
struct FieldChange {
  std::string field;
  std::string text;
  std::int64_t t_ns = 0;
};

// What the service saw of one transcription request.
struct TranscriptionCheck {
  bool bearer_ok = false;
  bool wav_ok = false;  // RIFF/WAVE, PCM, 16 kHz, mono, 16-bit
  double correlation = 0;
  std::string problem;
};

class DictationRig {
 public:
  explicit DictationRig(std::filesystem::path dir);
  ~DictationRig();
  DictationRig(const DictationRig&) = delete;
  DictationRig& operator=(const DictationRig&) = delete;

  // Why the desktop cannot run the dictation (no display, a missing tool),
  // or empty.
  static std::string missing_prerequisite();

  // The user's connections at the scripted service and their keys, written
  // before the start; `change` adjusts the settings further.
  std::string write_settings(const std::function<void(Settings&)>& change = {});
  // The fixture window, shown and focused on its entry; empty or the problem.
  std::string start_fixture();
  // The program, started with the readiness report and the input report;
  // waits until the report, or a snapshot a page received, says the shortcuts
  // are active.
  std::string start_program();

  // The answer, held until the fixture window has its focus back after the
  // latest press of the record chord. The chord's key grab takes the focus
  // from the window for a moment; a service that answers at once would
  // otherwise race the delivery against the window getting it back.
  ScriptedAnswer after_focus_returns(ScriptedAnswer answer);
  // Presses the record chord. Answers CLOCK_MONOTONIC just before the press.
  std::int64_t press_record_chord();
  // Presses the record chord until a new session shows in the snapshots, at
  // most three times, 20 s apart (a loaded desktop can lose a key press);
  // true once one has started.
  bool start_recording();
  void press_key(const std::string& key);
  // Waits until the program's stream shows among the sound server's
  // recording streams (or, with `present` false, until it is gone).
  bool wait_recording_stream(bool present);
  // Plays a clip into the virtual microphone and waits until it has played.
  bool play(const std::filesystem::path& clip);
  const std::filesystem::path& speech_clip() const { return speech_wav_; }
  std::filesystem::path silence_clip();

  // Every session snapshot the pages received, in order.
  std::vector<json::Value> snapshots() const;
  // Waits until a snapshot (the newest only, or any) matches; answers it.
  std::optional<json::Value> wait_snapshot(const std::function<bool(const json::Value&)>& match, bool newest_only,
                                           std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits until the newest snapshot's phase is one of `phases`; answers it.
  std::optional<json::Value> wait_phase(const std::vector<std::string>& phases,
                                        std::chrono::seconds limit = std::chrono::seconds(120));
  std::vector<FieldChange> field_changes() const;
  // Waits until `field` holds `text` in the fixture's log.
  std::optional<FieldChange> wait_field_text(const std::string& field, const std::string& text,
                                             std::chrono::seconds limit = std::chrono::seconds(120));
  // The field's text read over AT-SPI, as another program sees it.
  std::optional<std::string> accessible_text(const std::string& field);
  // The fixture's commands ("focus entry", "own_clipboard", …); answers its reply.
  std::optional<std::string> fixture_command(const std::string& line);
  pid_t fixture_pid() const { return fixture_ ? fixture_->pid() : -1; }
  // Ends the fixture program and waits until it has gone.
  void close_fixture();
  // Stops or continues the fixture program (SIGSTOP, SIGCONT): a stopped
  // program answers neither accessibility nor clipboard requests.
  void pause_fixture(bool paused);
  // A second fixture program with a log of its own, started before the
  // target's window so that it is left behind it: a window that must never
  // receive a key.
  std::string start_bystander();
  // Brings the bystander to the front and waits until it is the active window.
  std::string focus_bystander();
  std::vector<FieldChange> bystander_changes() const;
  // Every data target of the clipboard, as the fixture reads it.
  std::string dump_clipboard();

  std::vector<ResultRecord> history();
  // Waits until the history holds a row; answers the rows (empty on time-out).
  std::vector<ResultRecord> wait_history(std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits until every data target of the clipboard dumps as `expected`.
  bool wait_clipboard(const std::string& expected, std::chrono::seconds limit = std::chrono::seconds(60));
  TranscriptionCheck check_transcription(const RecordedRequest& request) const;
  // Files in the program's temporary folder and its descriptors on files that
  // no longer have a name (the recording).
  std::vector<std::string> recording_leftovers() const;

  std::string program_log() const;
  std::string input_report() const;
  std::string trace_text() const;
  pid_t program_pid() const { return program_; }
  bool program_running();
  // Kills the program with SIGKILL and reaps it. The next start_program
  // begins a fresh run; the killed run's log, report and trace are kept with
  // the suffix ".killed".
  void kill_program();

  // The program's state folder (its database) under the user's data folder.
  std::filesystem::path state_folder() const;

  FakeModelServer server;
  const std::filesystem::path dir;

 private:
  std::string start_program_once(std::chrono::seconds limit);

  std::filesystem::path speech_wav_;
  std::vector<std::int16_t> reference_;
  std::unique_ptr<delivery::testing::Child> fixture_;
  std::unique_ptr<delivery::testing::Child> bystander_;
  pid_t program_ = -1;
  std::shared_ptr<std::atomic<std::int64_t>> last_press_ns_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

}  // namespace kiv::testing
