#pragma once
// The updater's shared state: its status for the web UI, the release found by
// the last check and the staged installer, under one mutex; two flags outside
// it say that an update step or the installer hand-over is running.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/json.hpp"
#include "store/records.hpp"

namespace kiv::updater {

struct UpdateStatus {
  std::string phase;  // empty until the first update step
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  bool operator==(const UpdateStatus&) const = default;
};

// phase, version, notes, downloaded, total, error: in this order.
json::Ordered update_status_to_json(const UpdateStatus& status);

// A folder that holds a staged installer. It owns the directory: when the
// object is discarded the directory goes with everything in it (errors
// ignored), unless the keep flag is set.
class StagedFolder {
 public:
  explicit StagedFolder(std::filesystem::path path) : path_(std::move(path)) {}
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&& other) noexcept;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder();

  const std::filesystem::path& path() const { return path_; }
  bool kept() const { return keep_; }
  // Sets the keep flag and hands the path over: the directory outlives this
  // object.
  std::filesystem::path release();

 private:
  void discard() noexcept;
  std::filesystem::path path_;
  bool keep_ = false;
};

struct Updates {
  std::mutex mutex;
  UpdateStatus status;
  std::optional<Release> release;
  std::optional<StagedFolder> staged;
  std::atomic<bool> busy{false};
  std::atomic<bool> installing{false};
  // Requested when the program quits: a running transfer stops at once.
  std::stop_source quit;
};

// Claims `busy` for one update step; false when another step holds it.
bool claim_update_step(Updates& updates);
// Clears `busy` and `installing` (the end of a step, or a refusal after the
// claim).
void end_update_step(Updates& updates);
// Under the mutex: phase "failed", `error` the message; nothing else changes.
void record_update_failure(Updates& updates, std::string_view message);
// Under the mutex: a copy of the status.
UpdateStatus current_update_status(Updates& updates);

}  // namespace kiv::updater
