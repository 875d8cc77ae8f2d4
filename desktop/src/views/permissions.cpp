/*
 * Reports the permission record, checks the microphone by opening it, and starts desktop tools for
 * permission resets and settings pages. The checks and the record meet in the atomic
 * microphone_verified: an opening attempt updates it first, and permission_status then combines it
 * with the current presence of a device. Audio and program starts go through the ports passed in,
 * and refusals come back as fixed messages. Settings requests by kind are turned into an address,
 * which is looked up in a table of fixed commands.
 */
#include "views/permissions.hpp"

#include <array>
#include <string>
#include <vector>

#include "audio/microphone.hpp"
#include "context/build_info.hpp"
#include "core/base/utf8.hpp"
#include "ports/executable.hpp"

namespace kiv {

// Starts false, so the record says "not_determined" until an opening has succeeded in this run of
// the program.
std::atomic<bool> microphone_verified{false};

namespace {

struct SettingsPage {
  std::string_view uri;
  std::array<const char*, 2> command;  // the second element may be empty
};

// Each accepted address and the desktop's nearest page for it.
constexpr std::array<SettingsPage, 3> kSettingsPages{{
    {kStartupAppsUri, {"/usr/bin/gnome-session-properties", nullptr}},
    {kMicrophonePrivacyUri, {"/usr/bin/gnome-control-center", "microphone"}},
    {kKeyboardAccessUri, {"/usr/bin/gnome-control-center", "universal-access"}},
}};

constexpr const char* kResetTool = "/usr/bin/tccutil";

// Invalid UTF-8 bytes become U+FFFD so the record always holds text.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  utf8::for_each(bytes, [&](char32_t cp, std::size_t, std::size_t) { utf8::append(out, cp); });
  return out;
}

}  // namespace

json::Value permission_status(ports::AudioPort& audio) {
  // The flag is tested first, so the audio port is not asked for a device before a successful
  // opening.
  const bool granted = microphone_verified.load() && audio::default_microphone_present(audio);
  json::Value v = json::Value::object();
  v["microphone"] = granted ? "granted" : "not_determined";
  v["accessibility"] = "not_supported";
  v["input_monitoring"] = "not_required";
  v["application"] = "Kiv Windows Preview";
  v["bundle"] = kAppIdentifier;
  v["build"] = kAppBuild;
  auto exe = ports::running_executable_path();
  // An unknown path is written as null; the key itself stays in the record.
  v["executable"] = exe ? json::Value(lossy_text(*exe)) : json::Value(nullptr);
  v["delivery_supported"] = false;
  v["microphone_status_source"] = "stream_probe";
  return v;
}

MicrophoneOpener open_microphone_once(ports::AudioPort& port) {
  // The port is captured by reference and must outlive the returned opener.
  return [&port] {
    try {
      // rx stays in scope beside the stream. Locals are destroyed in reverse order, so on return
      // the stream is let go before the receiving end of its queue.
      auto [tx, rx] = audio::make_chunk_queue();
      auto stream = audio::open_microphone(std::move(tx), std::make_shared<audio::LevelMeter>(0),
                                           std::make_shared<audio::ErrorSlot>(), port);
      return stream ? MicrophoneAttempt::opened : MicrophoneAttempt::failed;
    } catch (...) {
      // An exception says nothing definite about access, so it is kept apart from failed, which
      // would clear microphone_verified.
      return MicrophoneAttempt::interrupted;
    }
  };
}

Result<json::Value> check_microphone_permission(std::string_view kind, const MicrophoneOpener& open,
                                                ports::AudioPort& audio) {
  if (kind != "microphone") return fail(kNotMacos);
  // Calling an empty std::function would throw; a missing opener counts as an interrupted check
  // instead.
  const auto attempt = open ? open() : MicrophoneAttempt::interrupted;
  switch (attempt) {
    // An interrupted attempt leaves the flag at its previous value; only a definite result changes
    // it.
    case MicrophoneAttempt::interrupted: return fail(kMicrophoneCheckInterrupted);
    case MicrophoneAttempt::failed: microphone_verified.store(false); return fail(kMicrophoneInaccessible);
    case MicrophoneAttempt::opened: break;
  }
  // The flag must be set before the record is built, because permission_status reads it.
  microphone_verified.store(true);
  return permission_status(audio);
}

Result<json::Value> repair_permission(std::string_view kind, const ArgumentList& args,
                                      const std::function<bool()>& dictation_busy, const MicrophoneOpener& open,
                                      ports::ProgramLauncher& launcher, ports::AudioPort& audio) {
  std::string_view service;
  if (kind == "accessibility") {
    service = "Accessibility";
  } else if (kind == "input_monitoring") {
    service = "ListenEvent";
  } else {
    return fail(kInvalidPermission);
  }
  // The refusals run before the tool is launched, and their order decides the message: an unknown
  // kind comes first, then the test switch, then a busy dictation. An empty dictation_busy counts
  // as not busy.
  if (has_argument(args, "--verify-ui")) return fail(kResetsDisabledInTests);
  if (dictation_busy && dictation_busy()) return fail(kFinishRecordingFirst);
  auto ran = launcher.run_and_wait({kResetTool, "reset", std::string(service), kAppIdentifier});
  // The outer result says whether the tool could be run, the inner bool whether it succeeded.
  if (!ran) return fail(kCouldNotReset);
  if (!*ran) return fail(kReaddInSettings);
  return check_microphone_permission(kind, open, audio);
}

Status open_permission_settings(std::string_view kind, ports::ProgramLauncher& launcher) {
  if (kind == "microphone") return open_settings_uri(kMicrophonePrivacyUri, launcher);
  if (kind == "keyboard") return open_settings_uri(kKeyboardAccessUri, launcher);
  return fail(kNotMacos);
}

Status open_settings_uri(std::string_view uri, ports::ProgramLauncher& launcher) {
  // The match is exact, and the command is built from the table alone, so no part of uri reaches
  // the launcher.
  for (const auto& page : kSettingsPages) {
    if (page.uri != uri) continue;
    std::vector<std::string> argv;
    for (const char* part : page.command) {
      // A null element marks a command without an argument and must be skipped, since a
      // std::string cannot be built from a null pointer.
      if (part) argv.emplace_back(part);
    }
    if (!launcher.start_detached(argv)) return fail(kCouldNotOpenSettings);
    return {};
  }
  return fail(kInvalidSettingsUri);
}

}  // namespace kiv
