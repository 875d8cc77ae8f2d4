#pragma once
#include "commands/dispatcher.hpp"

namespace kiv {

// Registers every command body the program has; called once at start-up,
// before the pages can call. Add new bodies here.
void register_command_bodies(CommandDispatcher& dispatcher);

}  // namespace kiv
