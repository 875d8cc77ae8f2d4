#pragma once
// Which calls a page may make. The program's own commands are served to the
// application's own pages in both windows; the shell's built-in commands
// ("plugin:" + family + "|" + command) only when the core default set grants
// them; a page that is not one of the application's own can call nothing.
#include <span>
#include <string>
#include <string_view>

#include "ports/shell.hpp"

namespace kiv {

// The shell's words for a call's origin and route (refused: answer
// acl_refusal(name); own_command: to the command dispatcher).
using ports::CallRoute;
using ports::PageOrigin;

// The 92 built-in commands of the core default set, sorted.
std::span<const std::string_view> granted_shell_commands();

// The grant check of one built-in command name for a calling window: in the
// core default set and answered by the shell (ports::kServedShellCommands).
bool shell_command_granted(std::string_view name, std::string_view window_label, PageOrigin origin);

CallRoute route_page_call(std::string_view name, std::string_view window_label, PageOrigin origin);

// "Command " + name + " not allowed by ACL"
std::string acl_refusal(std::string_view name);

}  // namespace kiv
