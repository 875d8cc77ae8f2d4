#pragma once
// The copy of the program installed for the current user, as its installer
// recorded it: the desktop entry
// $XDG_DATA_HOME/applications/app.zenmar.windows.desktop, key
// "X-Kiv-InstallLocation" of group "Desktop Entry". The folder holds "kiv"
// (which must be the running program) and "uninstall".
#include <filesystem>

#include "core/base/result.hpp"
#include "updater/update_settings.hpp"

namespace kiv::updater {

// The record's path: the settings' one, else under $XDG_DATA_HOME (default
// ~/.local/share).
std::filesystem::path install_record_path(const UpdaterSettings& settings);

// The canonical install folder, or the message that says why this copy
// cannot be updated.
Result<std::filesystem::path> resolve_install_location(const UpdaterSettings& settings);

// The folder as the installer's destination text: UTF-8 without NUL, CR, LF
// or '"'; "Unsupported installation path" otherwise.
Result<std::string> install_folder_text(const std::filesystem::path& folder);

}  // namespace kiv::updater
