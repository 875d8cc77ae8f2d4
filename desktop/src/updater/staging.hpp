#pragma once
// The verified installer on disk: a private new folder in the user's
// temporary folder holding "Kiv-update.exe".
#include <cstdint>
#include <filesystem>
#include <span>

#include "core/base/result.hpp"
#include "store/records.hpp"
#include "updater/update_settings.hpp"
#include "updater/updates.hpp"

namespace kiv::updater {

inline constexpr const char* kStagedInstallerName = "Kiv-update.exe";

// The user's temporary folder: the settings' folder, else TMPDIR, else /tmp.
std::filesystem::path temporary_folder(const UpdaterSettings& settings);

// Verifies the bytes again, makes "Kiv-update-XXXXXX" (0700) in the
// temporary folder, writes "Kiv-update.exe" as a new file (never through a
// link) and flushes it to the disk. A failure after the folder was made
// deletes it again.
Result<StagedFolder> stage_update_installer(std::span<const std::uint8_t> bytes, const Release& release,
                                            const UpdaterSettings& settings);

}  // namespace kiv::updater
