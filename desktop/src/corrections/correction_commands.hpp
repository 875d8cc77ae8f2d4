#pragma once
#include "commands/dispatcher.hpp"

namespace kiv {

// The bodies of the dictionary, correction-book, correction-review and
// layout-feedback commands. The transfer commands reach the desktop through
// the shared state correction_io::TransferDialogs.
void register_correction_commands(CommandDispatcher& dispatcher);

}  // namespace kiv
