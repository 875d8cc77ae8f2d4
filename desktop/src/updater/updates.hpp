#pragma once
// The updater's shared state: its status for the web UI, the release found by
// the last check and the staged installer, under one mutex; two flags outside
// it say that an update step or the installer hand-over is running.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "store/records.hpp"

namespace kiv::windows_updater {

struct UpdateStatus {
  std::string phase;  // empty until the first update step
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  bool operator==(const UpdateStatus&) const = default;
};

struct Updates {
  std::mutex mutex;
  UpdateStatus status;
  std::optional<Release> release;
  std::optional<std::filesystem::path> staged;
  std::atomic<bool> busy{false};
  std::atomic<bool> installing{false};
};

}  // namespace kiv::windows_updater
