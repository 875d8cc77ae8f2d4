/*
 * Runs the real program on a test desktop and watches it from outside: it writes settings and keys
 * that point at a scripted server, starts a GTK window to receive the text, spawns the program,
 * presses its shortcut and plays sound into the microphone. The child processes leave logs and
 * reports in `dir`, and the waits read those files again from the start at each poll until a
 * condition holds or time runs out. Settings must be written before the program starts, and the
 * fixture must run before its field is used. Steps that return a string give an empty one for
 * success and the problem otherwise.
 */
#include "end_to_end/testing/dictation_rig.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "audio/testing/audio_fixtures.hpp"
#include "context/app_database.hpp"
#include "context/build_info.hpp"
#include "models/routes.hpp"
#include "ports/linux/secret_credential_store.hpp"
#include "store/database.hpp"

extern char** environ;

namespace kiv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Same clock as Clock on Linux, so the value can be compared with steady_clock times and with the
// fixture's stamps.
std::int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened to 64 bits before the multiplication, which would overflow 32 bits
  // from 3 s on. 3 s and 5 ns give 3'000'000'005.
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A file that cannot be opened reads as an empty string, so pollers may call this before the
// program has written anything.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Polls `done` every 20 ms until it holds or `limit` passes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so it is checked at least once, and once more
    // after the last sleep. A slow check can run past the limit, since it is not interrupted.
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Reads the whole log each time, oldest change first. Lines without a field, such as other events,
// and a last line still being written are passed over; a log that does not exist yet gives an
// empty list.
std::vector<FieldChange> read_field_changes(const fs::path& log) {
  std::vector<FieldChange> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v || !v->is_object() || !v->contains("field")) continue;
    out.push_back({v->value("field", ""), v->value("text", ""), v->value("t_ns", std::int64_t{0})});
  }
  return out;
}

// Waits until the window manager's active window belongs to `pid`.
bool wait_active_window(pid_t pid, std::chrono::milliseconds limit = 60s) {
  // xdotool ends the pid with a newline, so the expected text has one too. Empty output, when no
  // window is active, does not match and the wait goes on.
  const std::string expected = std::to_string(pid) + "\n";
  return poll_until(
      [&] { return delivery::testing::run("xdotool getactivewindow getwindowpid 2>/dev/null") == expected; }, limit);
}

// The window manager's view of the desktop, for a failure's message.
std::string desktop_state() {
  return delivery::testing::run(
      "xprop -root _NET_SUPPORTING_WM_CHECK _NET_ACTIVE_WINDOW _NET_CLIENT_LIST 2>&1; "
      "for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do "
      "echo \"$w $(xdotool getwindowpid $w 2>/dev/null) $(xdotool getwindowname $w 2>/dev/null)\"; done");
}

const std::string kFixtureScript = std::string(KIV_SOURCE_DIR) + "/desktop/src/delivery/testing/gtk_fixture.py";

// Builds the number from the highest byte down: 80 3E 00 00 becomes 0x3E80, 16000. The cast to
// unsigned char stops bytes from 0x80 up being sign-extended. The caller makes sure four bytes
// exist at `at`.
std::uint32_t le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// The best Pearson correlation of `window` against every stretch of
// `reference` of the same length.
double best_correlation(const std::vector<double>& window, const std::vector<std::int16_t>& reference) {
  const std::size_t n = window.size();
  // An empty reference, left when the speech clip could not be made, ends here as correlation 0.
  if (n == 0 || reference.size() < n) return 0;
  double sx = 0, sxx = 0;
  for (double x : window) {
    sx += x;
    sxx += x * x;
  }
  // The sum of squared distances from the mean, not divided by n. For 1, 2, 3 it is 14 - 36/3 = 2.
  // The same factor is missing from vy and the covariance, so it cancels in the quotient.
  const double vx = sxx - sx * sx / static_cast<double>(n);
  // Running totals with a leading 0 give the sum of any stretch by one subtraction. For the
  // reference 5, 7, 2 `sum` is 0, 5, 12, 14, and the two samples from offset 1 add up to 14 - 5 =
  // 9. Only the cross products then need a loop at each offset.
  std::vector<double> sum(reference.size() + 1, 0), sq(reference.size() + 1, 0);
  for (std::size_t i = 0; i < reference.size(); ++i) {
    sum[i + 1] = sum[i] + reference[i];
    sq[i + 1] = sq[i] + double(reference[i]) * reference[i];
  }
  // Starting at 0 means that a reference which matches nowhere, or only with the sign reversed,
  // scores 0 and not a negative value.
  double best = 0;
  for (std::size_t off = 0; off + n <= reference.size(); ++off) {
    double sxy = 0;
    for (std::size_t i = 0; i < n; ++i) sxy += window[i] * reference[off + i];
    const double sy = sum[off + n] - sum[off];
    const double vy = sq[off + n] - sq[off] - sy * sy / static_cast<double>(n);
    // A constant stretch, such as digital silence, has no variance and would divide by zero below.
    if (vx <= 0 || vy <= 0) continue;
    best = std::max(best, (sxy - sx * sy / static_cast<double>(n)) / std::sqrt(vx * vy));
  }
  return best;
}

}  // namespace

ScriptedAnswer transcript_answer() { return json_answer(json::write(json::Value{{"text", std::string(kTranscript)}})); }

// The chat answer's content is itself a JSON document written to a string: the refined text and an
// empty list of annotations.
ScriptedAnswer refined_answer() {
  json::Value content = json::Value::object();
  content["text"] = std::string(kRefined);
  content["annotations"] = json::Value::array();
  return chat_answer(json::write(content));
}

DictationRig::DictationRig(fs::path folder) : dir(std::move(folder)) {
  fs::create_directories(dir / "tmp");
  speech_wav_ = dir / "speech.wav";
  // If either step fails, reference_ stays empty and the constructor still succeeds;
  // check_transcription then reports correlation 0.
  if (make_speech_wav(speech_wav_, std::string(kSpokenText)) && convert_to_pcm16k(speech_wav_, dir / "speech16k.raw")) {
    reference_ = read_pcm(dir / "speech16k.raw");
  }
  std::error_code ec;
  // The state folder comes from the environment and not from `dir`, so it is emptied separately.
  // Otherwise settings and history of an earlier rig would carry over.
  fs::remove_all(state_folder(), ec);
}

DictationRig::~DictationRig() {
  if (program_ > 0) {
    ::kill(program_, SIGTERM);
    // The poll also reaps the program. Only one that is still there after 30 s is killed, and the
    // blocking waitpid then collects it so that no zombie is left.
    if (!poll_until([&] { return ::waitpid(program_, nullptr, WNOHANG) == program_; }, 30s)) {
      ::kill(program_, SIGKILL);
      ::waitpid(program_, nullptr, 0);
    }
  }
  // A stopped fixture would never see the end the destructor asks for.
  for (auto* child : {fixture_.get(), bystander_.get()}) {
    if (child && child->pid() > 0) ::kill(child->pid(), SIGCONT);
  }
  fixture_.reset();
  bystander_.reset();
}

std::string DictationRig::missing_prerequisite() {
  if (!std::getenv("DISPLAY")) return "needs the test desktop (scripts/with-desktop.sh)";
  for (const char* tool : {"xdotool", "paplay", "pactl", "espeak-ng", "sox"}) {
    if (!have_program(tool)) return std::string("needs ") + tool;
  }
  return {};
}

// An empty XDG_DATA_HOME counts as unset. The fallback needs HOME to be set, since a path cannot
// be built from a null pointer.
fs::path DictationRig::state_folder() const {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base = data && *data ? fs::path(data) : fs::path(std::getenv("HOME")) / ".local/share";
  return base / kAppIdentifier;
}

std::string DictationRig::write_settings(const std::function<void(Settings&)>& change) {
  fs::create_directories(state_folder());
  ::chmod(state_folder().c_str(), 0700);
  auto db = open_app_database(state_folder());
  if (!db) return "database: " + db.error();
  Settings s = default_settings();
  s.trial_enabled = false;
  s.onboarding_complete = true;
  s.asr = {server.base_url(), "speech-model", "openai_audio"};
  s.llm = {server.base_url(), "text-model", "openai_chat"};
  // Runs after the defaults and the scripted server's addresses, so a test can replace any of
  // them, and before the keys are saved, because each key is stored with the final base address.
  if (change) change(s);
  if (auto stored = store_settings(*db, s); !stored) return "settings: " + stored.error();
  ports::SecretCredentialStore keys(kAppIdentifier);
  if (auto k = save_key(keys, "asr", kSpeechKey, s.asr.base); !k) return "asr key: " + k.error();
  if (auto k = save_key(keys, "llm", kTextKey, s.llm.base); !k) return "llm key: " + k.error();
  if (!s.backup.base.empty()) {
    if (auto k = save_key(keys, "backup", kTextKey, s.backup.base); !k) return "backup key: " + k.error();
  }
  return {};
}

std::string DictationRig::start_fixture() {
  fixture_ = std::make_unique<delivery::testing::Child>(
      std::vector<std::string>{"/usr/bin/python3", kFixtureScript, "--log", (dir / "fields.log").string()});
  if (fixture_->pid() <= 0) return "fixture did not start";
  auto ready = fixture_->line(120s);
  // No line within the limit leaves `ready` empty, which compares unequal to the text and is
  // reported as "(nothing)".
  if (ready != "ready") return "fixture not ready: " + ready.value_or("(nothing)");
  // The window manager has made the fixture the active window. A busy
  // desktop may drop an activation request: it is repeated now and then.
  const auto deadline = Clock::now() + 90s;
  // The deadline is checked between attempts, so there is at least one, and the last may run
  // beyond the 90 s.
  do {
    if (!fixture_command("focus entry")) return "fixture did not take the focus";
    if (wait_active_window(fixture_->pid(), 10s)) return {};
  } while (Clock::now() < deadline);
  return "fixture window never became active:\n" + desktop_state();
}

// Starts a second window from the same script with a log of its own, so text that lands in the
// wrong window can be told from text in the fixture.
std::string DictationRig::start_bystander() {
  bystander_ = std::make_unique<delivery::testing::Child>(
      std::vector<std::string>{"/usr/bin/python3", kFixtureScript, "--log", (dir / "bystander.log").string()});
  if (bystander_->pid() <= 0) return "bystander did not start";
  auto ready = bystander_->line(120s);
  if (ready != "ready") return "bystander not ready: " + ready.value_or("(nothing)");
  return {};
}

std::string DictationRig::focus_bystander() {
  if (!bystander_) return "no bystander";
  bystander_->send("focus entry");
  // Any reply counts as an answer to the command; whether the window really became active is
  // decided by the next check.
  if (!bystander_->line(60s)) return "bystander did not take the focus";
  if (!wait_active_window(bystander_->pid())) return "bystander window never became active:\n" + desktop_state();
  return {};
}

std::vector<FieldChange> DictationRig::bystander_changes() const { return read_field_changes(dir / "bystander.log"); }

// SIGSTOP freezes the target application, which then handles no input until SIGCONT. The
// destructor continues a child left stopped.
void DictationRig::pause_fixture(bool paused) {
  if (fixture_ && fixture_->pid() > 0) ::kill(fixture_->pid(), paused ? SIGSTOP : SIGCONT);
}

// Each command is paired with the next line of output, so its reply must be read before another
// command is sent. Nothing comes back if there is no fixture or no reply within 60 s.
std::optional<std::string> DictationRig::fixture_command(const std::string& line) {
  if (!fixture_) return std::nullopt;
  fixture_->send(line);
  return fixture_->line(60s);
}

std::string DictationRig::start_program() {
  // On a heavily loaded machine a start now and then never loads its pages
  // (the web process stays silent) and waits for good: such a start is
  // reported and made once more.
  std::string why = start_program_once(120s);
  // A program that exited has failed for a reason of its own and is not tried again; only one
  // still running but not ready gets the second start.
  if (why.empty() || !program_running()) return why;
  std::cerr << "the program hung at start and is started again:\n" << why << std::endl;
  // Killing also moves the first start's files aside, so the second start cannot be judged ready
  // by an old report.
  kill_program();
  std::string again = start_program_once(120s);
  return again.empty() ? again : why + "\n--- and once more\n" + again;
}

std::string DictationRig::start_program_once(std::chrono::seconds limit) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Inherited values are dropped before the rig's own are added, since getenv commonly returns
    // the first of two entries with the same name.
    if (kv.starts_with("TMPDIR=") || kv.starts_with("KIV_TEST_PROBE=")) continue;
    env_text.push_back(kv);
  }
  // Temporary files go to a folder of the rig's own, where recording_leftovers looks for them.
  env_text.push_back("TMPDIR=" + (dir / "tmp").string());
  env_text.push_back("KIV_TEST_PROBE=1");
  env_text.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
  std::vector<std::string> args = {std::string(KIV_BINARY_DIR) + "/desktop/kiv",
                                   "--autostart",
                                   "--smoke-test",
                                   (dir / "report.json").string(),
                                   "--windows-input-report",
                                   (dir / "input-report.jsonl").string()};
  // These arrays hold pointers into the strings of args and env_text, so neither vector may change
  // between here and the spawn. Both lists end with a null pointer, as exec requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir / "program.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: stderr is copied from stdout after stdout has been opened on the
  // log. The other way round, errors would go to the rig's own output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&program_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // After a failed spawn the pid is unspecified, so it is set to -1, which the other methods read
  // as no program.
  if (rc != 0) {
    program_ = -1;
    return "could not start the program";
  }
  const bool ready = poll_until(
      [&] {
        // A program that died ends the wait at once instead of using up the limit; the check after
        // the poll tells this from readiness.
        if (!program_running()) return true;
        // The readiness report, or a snapshot a page received.
        auto report = json::parse(read_text(dir / "report.json"));
        if (report && report->is_object() && report->value("hotkeys", false)) return true;
        auto all = snapshots();
        return !all.empty() && all.back().value("hotkeys", false);
      },
      limit);
  if (!ready || !program_running()) {
    std::string why = "the program never reported active shortcuts:\n" + program_log() + "\n--- report\n" +
                      read_text(dir / "report.json") + "\n--- trace\n" + trace_text();
    // Where a program that never got ready is waiting.
    if (program_running() && have_program("gdb")) {
      why += "\n--- threads\n" +
             run_process({"gdb", "-batch", "-p", std::to_string(program_), "-ex", "thread apply all bt"}).out;
    }
    return why;
  }
  return {};
}

bool DictationRig::program_running() {
  if (program_ <= 0) return false;
  // waitpid returns 0 while the program runs and its pid once it has exited, which also reaps it.
  // The pid is then forgotten, so a later signal cannot hit a process that was given the same
  // number.
  if (::waitpid(program_, nullptr, WNOHANG) == program_) program_ = -1;
  return program_ > 0;
}

void DictationRig::kill_program() {
  if (program_ <= 0) return;
  ::kill(program_, SIGKILL);
  ::waitpid(program_, nullptr, 0);
  program_ = -1;
  for (const char* name : {"program.log", "report.json", "report.json.trace", "input-report.jsonl"}) {
    std::error_code ec;
    // The old files stay under a new name for inspection. A file that was not written yet makes
    // the rename fail, and that is ignored.
    fs::rename(dir / name, dir / (std::string(name) + ".killed"), ec);
  }
}

ScriptedAnswer DictationRig::after_focus_returns(ScriptedAnswer answer) {
  // Captures the pointer to the last press time and not the time itself, so one answer registered
  // before any press serves all later dictations. With a press at 500, a focus event at 480 keeps
  // the answer held and one at 530 releases it.
  answer.hold_until = [log = dir / "fields.log", pressed = last_press_ns_] {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v && v->is_object() && v->value("focus", false) && v->value("t_ns", std::int64_t{0}) > pressed->load()) {
        return true;
      }
    }
    return false;
  };
  return answer;
}

std::int64_t DictationRig::press_record_chord() {
  // The time is taken and stored before the key goes out, so a focus change caused by this press
  // has a later stamp than the press.
  const std::int64_t t0 = monotonic_ns();
  *last_press_ns_ = t0;
  press_key("ctrl+alt+space");
  return t0;
}

bool DictationRig::start_recording() {
  auto session_of = [](const json::Value& s) { return s["session"].is_object() ? s["session"].value("id", 0) : 0; };
  int before = 0;
  // The highest session id so far is the baseline: after ids 1 and 2, only a snapshot with id 3 or
  // more proves that this press began a session. A snapshot without a session counts as 0.
  for (const auto& s : snapshots()) before = std::max(before, session_of(s));
  for (int attempt = 0; attempt < 3; ++attempt) {
    press_record_chord();
    auto started = [&](const json::Value& s) { return session_of(s) > before; };
    // Searches all snapshots and not just the newest, so a session that has already moved on still
    // counts. Up to three presses are made, 20 s apart.
    if (wait_snapshot(started, false, std::chrono::seconds(20))) return true;
  }
  return false;
}

// The key goes to the shell unquoted and the result is ignored; a press that had no effect shows
// up in the caller's next wait.
void DictationRig::press_key(const std::string& key) { (void)std::system(("xdotool key " + key).c_str()); }

bool DictationRig::wait_recording_stream(bool present) {
  return poll_until(
      [&] {
        // The program's own capture, by its stream name: the virtual
        // microphone's remapping keeps a stream of its own on the device.
        const bool any =
            delivery::testing::run("pactl list source-outputs 2>/dev/null").find("media.name = \"Dictation\"") !=
            std::string::npos;
        return any == present;
      },
      60s);
}

// paplay returns when the clip has been played, so a chord pressed after this call falls after the
// speech.
bool DictationRig::play(const fs::path& clip) {
  return run_process({"paplay", "-d", "micfeed", clip.string()}).exit_code == 0;
}

fs::path DictationRig::silence_clip() {
  const fs::path clip = dir / "silence.wav";
  if (!fs::exists(clip)) make_silence_wav(clip, 3.0, 48000, 2);
  return clip;
}

std::vector<json::Value> DictationRig::snapshots() const {
  static constexpr std::string_view kMarker = ":snapshot:";
  std::vector<json::Value> out;
  std::ifstream in(dir / "report.json.trace");
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    if (!v || !v->is_object() || !(*v)["stage"].is_string()) continue;
    const std::string& stage = (*v)["stage"].get_ref<const std::string&>();
    // The snapshot is the JSON after the first marker, as in probe:x:snapshot:{...}. Searching for
    // the first keeps a marker inside the JSON from shifting the cut. Lines that do not parse,
    // such as one half written, are skipped.
    const auto at = stage.find(kMarker);
    if (!stage.starts_with("probe:") || at == std::string::npos) continue;
    if (auto snapshot = json::parse(stage.substr(at + kMarker.size())); snapshot && snapshot->is_object()) {
      out.push_back(std::move(*snapshot));
    }
  }
  return out;
}

std::optional<json::Value> DictationRig::wait_snapshot(const std::function<bool(const json::Value&)>& match,
                                                       bool newest_only, std::chrono::seconds limit) {
  std::optional<json::Value> found;
  poll_until(
      [&] {
        auto all = snapshots();
        // With 7 snapshots newest_only starts at index 6 and looks at that one alone; otherwise
        // the search runs from the oldest. An empty list starts at 0 and the loop does not run.
        for (std::size_t i = newest_only && !all.empty() ? all.size() - 1 : 0; i < all.size(); ++i) {
          const json::Value& s = all[i];
          // Session id 0 counts as no session. The object test comes before match, so matchers may
          // read the session's values without checking.
          if (!s["session"].is_object() || s["session"].value("id", 0) == 0 || !match(s)) continue;
          found = s;
          return true;
        }
        return false;
      },
      limit);
  return found;
}

std::optional<json::Value> DictationRig::wait_phase(const std::vector<std::string>& phases,
                                                    std::chrono::seconds limit) {
  // Looks at the newest snapshot alone, so it tells where the program stands now and is not
  // satisfied by a phase further back in the trace.
  return wait_snapshot(
      [&](const json::Value& s) {
        return std::find(phases.begin(), phases.end(), s["session"].value("phase", "")) != phases.end();
      },
      true, limit);
}

std::vector<FieldChange> DictationRig::field_changes() const { return read_field_changes(dir / "fields.log"); }

std::optional<FieldChange> DictationRig::wait_field_text(const std::string& field, const std::string& text,
                                                         std::chrono::seconds limit) {
  std::optional<FieldChange> found;
  poll_until(
      [&] {
        // Searches the log from its start, so text that arrived before the call counts too, and
        // the oldest match is returned with its time.
        for (const auto& c : field_changes()) {
          if (c.field == field && c.text == text) {
            found = c;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<std::string> DictationRig::accessible_text(const std::string& field) {
  // Debian's python3 with the AT-SPI bindings: the field of the fixture's
  // process with this accessible name.
  const std::string script =
      "import gi,json,sys\n"
      "gi.require_version('Atspi','2.0')\n"
      "from gi.repository import Atspi\n"
      "pid,name=int(sys.argv[1]),sys.argv[2]\n"
      "def walk(a):\n"
      "  if a is None: return None\n"
      "  if a.get_name()==name and a.get_text_iface() is not None: return a\n"
      "  for i in range(a.get_child_count()):\n"
      "    f=walk(a.get_child_at_index(i))\n"
      "    if f is not None: return f\n"
      "d=Atspi.get_desktop(0)\n"
      "for i in range(d.get_child_count()):\n"
      "  app=d.get_child_at_index(i)\n"
      "  if app is not None and app.get_process_id()==pid:\n"
      "    f=walk(app)\n"
      "    if f is not None:\n"
      "      t=f.get_text_iface(); print(json.dumps({'text':t.get_text(0,t.get_character_count())})); sys.exit(0)\n"
      "sys.exit(1)\n";
  // The pid and the name are passed as arguments, so they need no quoting inside the script. It
  // exits with 1 if the field is not found, which keeps a missing field (nullopt) apart from an
  // empty one.
  auto result = run_process({"/usr/bin/python3", "-c", script, std::to_string(fixture_pid()), field});
  if (result.exit_code != 0) return std::nullopt;
  auto v = json::parse(result.out);
  if (!v || !v->is_object()) return std::nullopt;
  return v->value("text", "");
}

void DictationRig::close_fixture() {
  if (fixture_) fixture_->send("quit");
  fixture_.reset();  // waits for the exit
}

std::string DictationRig::dump_clipboard() {
  return run_process({"/usr/bin/python3", kFixtureScript, "--dump-clipboard"}).out;
}

std::vector<ResultRecord> DictationRig::history() {
  // Opened afresh for each call, so new rows are seen. A store that cannot be opened or read gives
  // the same empty list as one without results, which lets wait_history poll before the database
  // exists.
  auto db = open_store_read_only(state_folder() / "kiv.sqlite3");
  if (!db) return {};
  auto rows = list_recent_results(*db);
  return rows ? *rows : std::vector<ResultRecord>{};
}

std::vector<ResultRecord> DictationRig::wait_history(std::chrono::seconds limit) {
  std::vector<ResultRecord> rows;
  poll_until(
      [&] {
        rows = history();
        return !rows.empty();
      },
      limit);
  return rows;
}

bool DictationRig::wait_clipboard(const std::string& expected, std::chrono::seconds limit) {
  return poll_until([&] { return dump_clipboard() == expected; }, limit);
}

TranscriptionCheck DictationRig::check_transcription(const RecordedRequest& request) const {
  TranscriptionCheck out;
  out.bearer_ok = request.header("Authorization") == "Bearer " + std::string(kSpeechKey);
  std::string wav;
  for (const auto& part : form_parts(request)) {
    if (part.name == "file") wav = part.data;
  }
  // 44 bytes are the smallest complete header: 12 for RIFF and WAVE, 8 + 16 for the format chunk
  // and 8 for the data chunk's head.
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0) {
    out.problem = "no WAV file part";
    return out;
  }
  std::size_t at = 12;
  std::string_view samples;
  bool format_ok = false;
  // Walks the chunks by their sizes instead of assuming fixed offsets, so extra chunks before the
  // samples do no harm.
  while (at + 8 <= wav.size()) {
    const std::string id = wav.substr(at, 4);
    const std::size_t size = le32(wav, at + 4);
    const std::size_t body = at + 8;
    // A chunk that claims more bytes than the file holds ends the walk. If it was the data chunk,
    // `samples` stays empty and the check below fails.
    if (body + size > wav.size()) break;
    if (id == "fmt " && size >= 16) {
      // The fields in turn: format 1 (PCM), one channel, 16000 samples a second and, at offset 14,
      // 16 bits per sample.
      format_ok = le16(wav, body) == 1 && le16(wav, body + 2) == 1 && le32(wav, body + 4) == 16000 &&
                  le16(wav, body + 14) == 16;
    } else if (id == "data") {
      samples = std::string_view(wav).substr(body, size);
    }
    // RIFF pads chunks to an even length: a body at 20 with size 5 puts the next chunk at 26, not
    // 25.
    at = body + size + (size & 1);
  }
  out.wav_ok = format_ok && !samples.empty();
  if (!out.wav_ok) {
    out.problem = "not 16 kHz mono 16-bit PCM";
    return out;
  }
  std::vector<double> pcm(samples.size() / 2);
  // The cast to a signed type restores negative samples: the bytes FF FF read as 65535 become -1.
  // An odd last byte was already dropped by the halving above.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(le16(samples, 2 * i));
  // The loudest half second, in steps of 10 ms.
  constexpr std::size_t kWindow = 8000;
  if (pcm.size() < kWindow) {
    out.problem = "shorter than half a second";
    return out;
  }
  std::size_t loudest = 0;
  // Below any possible energy, so the first window is taken even in pure silence. The strict
  // comparison keeps the earliest of equally loud windows.
  double best_energy = -1;
  // 160 samples are 10 ms at 16 kHz. One second of sound gives 51 windows, starting at 0, 160 and
  // so on up to 8000.
  for (std::size_t start = 0; start + kWindow <= pcm.size(); start += 160) {
    double e = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) e += pcm[i] * pcm[i];
    if (e > best_energy) {
      best_energy = e;
      loudest = start;
    }
  }
  std::vector<double> window(pcm.begin() + static_cast<std::ptrdiff_t>(loudest),
                             pcm.begin() + static_cast<std::ptrdiff_t>(loudest + kWindow));
  // The window is compared at every offset of the reference, so it does not matter how early or
  // late the recording began. A low value sets no problem text; the caller judges it.
  out.correlation = best_correlation(window, reference_);
  return out;
}

std::vector<std::string> DictationRig::recording_leftovers() const {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that cannot be read gives no entries instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir / "tmp", ec)) out.push_back(entry.path().string());
  if (program_ > 0) {
    const fs::path fds = fs::path("/proc") / std::to_string(program_) / "fd";
    // A file that was deleted but is still open is gone from the folder, yet its descriptor link
    // still begins with the old path. A file both present and open is listed twice.
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      auto target = fs::read_symlink(entry.path(), ec);
      // A descriptor may be closed between the listing and the reading of its link.
      if (ec) continue;
      const std::string t = target.string();
      if (t.starts_with((dir / "tmp").string())) out.push_back(t);
    }
  }
  return out;
}

std::string DictationRig::program_log() const { return read_text(dir / "program.log"); }
std::string DictationRig::input_report() const { return read_text(dir / "input-report.jsonl"); }
std::string DictationRig::trace_text() const { return read_text(dir / "report.json.trace"); }

}  // namespace kiv::testing
