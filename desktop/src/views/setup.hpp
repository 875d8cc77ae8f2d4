#pragma once
// The one-time set-up step, run on the main thread after the windows exist
// and before any command is served.
#include <filesystem>
#include <functional>

#include "context/app.hpp"

namespace kiv {

// "快捷键尚未生效 / Shortcuts inactive: " — prefix of the session error when
// the global shortcuts could not be started.
inline constexpr std::string_view kShortcutsInactive = "快捷键尚未生效 / Shortcuts inactive: ";

// The state folder for these arguments: "isolated-native-state" beside the
// --smoke-test report in the self-test modes, else the user's data folder
// joined with the application identifier.
Result<std::filesystem::path> state_folder(const ArgumentList& args);

// Starts the global shortcuts; the shortcut service installs it.
using ShortcutStarter = std::function<Status(App&)>;

// Title, state folder, database, AppState, tray, voice bar treatment and
// global shortcuts. Any error ends the start.
Status setup_app(App& app, const ShortcutStarter& start_shortcuts);

}  // namespace kiv
