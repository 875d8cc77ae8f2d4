#pragma once
// The clipboard on an X display. A thread with its own connection owns the
// selections through one lasting unmapped window "Kiv Clipboard" and serves
// every conversion of our data (large data in increments), watching who
// owns each selection since when. Reads (backups, checks) run on the
// calling thread with a connection of their own, bounded in time, count
// and size.
#include <cstddef>
#include <memory>

#include "ports/clipboard.hpp"

namespace kiv::ports {

// Increment transfers served at once; a request for large data beyond them
// is refused until one ends (finished, its requestor's window destroyed, or
// no chunk asked for in 10 s).
inline constexpr std::size_t kMaxIncrTransfers = 8;

std::unique_ptr<Clipboard> make_x11_clipboard();

}  // namespace kiv::ports
