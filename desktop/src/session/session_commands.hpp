#pragma once
// The command bodies of the dictation: cancel, toggle_recording,
// toggle_translation, dismiss_answer, and the permission commands that open
// the microphone through the recorder or need the session's busy check.
#include "commands/dispatcher.hpp"
#include "views/permissions.hpp"

namespace kiv {

void register_session_commands(CommandDispatcher& dispatcher);

// Opens the microphone with a recorder (auto-stop off) and drops it at once.
MicrophoneOpener open_microphone_with_recorder(App& app);

}  // namespace kiv
