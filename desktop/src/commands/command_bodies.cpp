#include "commands/command_bodies.hpp"

#include "commands/page_load.hpp"

namespace kiv {

void register_command_bodies(CommandDispatcher& dispatcher) { register_shell_commands(dispatcher); }

}  // namespace kiv
