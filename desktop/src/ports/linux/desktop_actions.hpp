#pragma once
// Two small desktop actions of the Linux build: putting text on the
// clipboard (the adapter's "copy" until the full desktop adapter serves it)
// and showing the program's file in the file manager.
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/shell.hpp"

namespace kiv::ports {

// Serves {"action": "copy", "text": ...} by setting and storing the
// clipboard text on the main thread (answers {}); every other action answers
// "Windows adapter does not support this operation".
Result<json::Value> clipboard_only_action(Shell& shell, const json::Value& request);

// Asks the session bus's org.freedesktop.FileManager1 to show the file,
// without waiting for it; "Could not reveal application" without a bus or
// without such a service.
Status reveal_in_file_manager(std::string_view path);

}  // namespace kiv::ports
