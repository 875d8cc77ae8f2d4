#pragma once
// The three update steps on the shared `Updates`: the signed manifest check,
// the verified download with its staging, and the hand-over to the staged
// installer. Each claims `busy` first and refuses while another step runs;
// a failure after the step began is also recorded in the status.
#include <functional>
#include <optional>

#include "core/base/result.hpp"
#include "core/session/session_phase.hpp"
#include "ports/program_image.hpp"
#include "updater/update_settings.hpp"
#include "updater/updates.hpp"

namespace kiv::updater {

// Runs a task on the pool for blocking work. A task that is dropped unrun is
// destroyed without being called.
using BlockingRunner = std::function<void(std::function<void()>)>;

inline constexpr std::uint64_t kManifestLimit = 32'768;

Result<UpdateStatus> check_update_manifest(Updates& updates, const UpdaterSettings& settings);

// Receives the installer of the checked release into memory, verifies it and
// stages it (on `blocking`) in a new private folder.
Result<UpdateStatus> download_update_installer(Updates& updates, const UpdaterSettings& settings,
                                               const BlockingRunner& blocking);

// Checks the staged installer once more, from sealed memory, and starts
// exactly those bytes with the update arguments. `dictation_phase` reads the
// dictation's phase under the session lock. On success `busy` and
// `installing` stay set: the program is about to exit.
Status install_staged_update(Updates& updates, const UpdaterSettings& settings,
                             const std::function<SessionPhase()>& dictation_phase, ports::ImageStarter& starter);

// Runs `task` through `blocking` and waits for its answer; nullopt when the
// task ended without one.
template <class T>
std::optional<T> run_and_wait(const BlockingRunner& blocking, std::function<T()> task);

}  // namespace kiv::updater

#include <future>

namespace kiv::updater {

template <class T>
std::optional<T> run_and_wait(const BlockingRunner& blocking, std::function<T()> task) {
  auto job = std::make_shared<std::packaged_task<T()>>(std::move(task));
  auto answer = job->get_future();
  // The only reference goes with the task: a dropped task breaks the promise.
  blocking([job = std::move(job)] { (*job)(); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace kiv::updater
