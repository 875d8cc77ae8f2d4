/*
 * Implements the state that the update steps share: the `busy` claim, the status under its mutex,
 * and the ownership of the staged folder. A step claims `busy`, updates the status and then ends;
 * a StagedFolder deletes its directory on destruction unless release() was called.
 */
#include "updater/updates.hpp"

#include <system_error>

namespace kiv::updater {

namespace {

void put_optional(json::Ordered& o, const char* key, const std::optional<std::string>& value) {
  if (value)
    o[key] = *value;
  else
    o[key] = nullptr;
}

}  // namespace

json::Ordered update_status_to_json(const UpdateStatus& status) {
  json::Ordered o = json::Ordered::object();
  o["phase"] = status.phase;
  put_optional(o, "version", status.version);
  put_optional(o, "notes", status.notes);
  o["downloaded"] = status.downloaded;
  o["total"] = status.total;
  put_optional(o, "error", status.error);
  return o;
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept : path_(std::move(other.path_)), keep_(other.keep_) {
  // A moved-from path has no guaranteed value; clearing it keeps the source's destructor from
  // deleting the folder that now belongs here.
  other.path_.clear();
}

StagedFolder& StagedFolder::operator=(StagedFolder&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    keep_ = other.keep_;
    other.path_.clear();
  }
  return *this;
}

StagedFolder::~StagedFolder() { discard(); }

std::filesystem::path StagedFolder::release() {
  keep_ = true;
  return path_;
}

void StagedFolder::discard() noexcept {
  if (path_.empty() || keep_) return;
  std::error_code ec;
  // The error_code overload reports failure without a filesystem exception, which must not leave a
  // noexcept function; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

bool claim_update_step(Updates& updates) {
  bool expected = false;
  return updates.busy.compare_exchange_strong(expected, true);
}

void end_update_step(Updates& updates) {
  // Cleared before `busy`: in the other order, a new step could claim `busy`, set `installing` and
  // have it wiped here.
  updates.installing.store(false);
  updates.busy.store(false);
}

void record_update_failure(Updates& updates, std::string_view message) {
  std::lock_guard lock(updates.mutex);
  updates.status.phase = "failed";
  updates.status.error = std::string(message);
}

UpdateStatus current_update_status(Updates& updates) {
  std::lock_guard lock(updates.mutex);
  return updates.status;
}

}  // namespace kiv::updater
