#pragma once
// The updater's command bodies: check_update, download_update,
// install_update and update_status, on the application's `Updates`,
// `UpdaterSettings` and image starter.
#include "commands/dispatcher.hpp"

namespace kiv {

void register_update_commands(CommandDispatcher& dispatcher);

}  // namespace kiv
