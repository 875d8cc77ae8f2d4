#pragma once
#include <filesystem>
#include <string_view>

#include "core/base/result.hpp"

namespace kiv {

// Writes all of `text` to the descriptor, retrying interrupted and short
// writes; false on any other failure.
bool write_all(int fd, std::string_view text);

// Private state on a shared machine: a folder only its owner can enter
// (0700) and files only its owner can read (0600).
//
// Creates the folder (its parents as usual) when missing; an existing folder
// is tightened to 0700.
Status ensure_private_folder(const std::filesystem::path& folder);
// Creates the file empty when missing; an existing file is tightened to 0600.
Status ensure_private_file(const std::filesystem::path& file);
// Tightens the file to 0600 when it exists; a missing file is fine.
Status tighten_private_file(const std::filesystem::path& file);

}  // namespace kiv
