#pragma once
// The clipboard on an X display. A thread with its own connection owns the
// selections through one lasting unmapped window "Kiv Clipboard" and serves
// every conversion of our data (large data in increments), watching who
// owns each selection since when. Reads (backups, checks) run on the
// calling thread with a connection of their own, bounded in time, count
// and size.
#include <memory>

#include "ports/clipboard.hpp"

namespace kiv::ports {

std::unique_ptr<Clipboard> make_x11_clipboard();

}  // namespace kiv::ports
