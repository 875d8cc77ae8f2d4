#pragma once
// The files of the login start-up entry: the folder the desktop starts
// entries from, and reading, replacing and removing one entry.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv::ports {

// $XDG_CONFIG_HOME/autostart (an absolute $XDG_CONFIG_HOME), else
// $HOME/.config/autostart; "no home folder" without an absolute $HOME.
Result<std::filesystem::path> autostart_folder();

// The entry's text, nullopt when there is none; errors for anything else
// ("not a regular file", "entry too large" beyond `max_bytes`, the system's
// text).
Result<std::optional<std::string>> read_entry_file(const std::filesystem::path& file, std::size_t max_bytes);

// Writes `text` to a new file beside `file` (mode 0644) and renames it over
// `file`; nothing of it is left on failure.
Status write_entry_file(const std::filesystem::path& file, std::string_view text);

// Removes the entry; true when it is gone, also when there was none.
bool remove_entry_file(const std::filesystem::path& file);

}  // namespace kiv::ports
