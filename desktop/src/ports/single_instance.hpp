#pragma once
// One running instance per user. The first launch holds an exclusive lock on
// "instance.lock" in a private runtime folder (mode 0700, owned by the user)
// and listens on "instance.sock" there; a later launch connects, hands over
// its working directory and arguments in one length-prefixed message and
// ends. The listener accepts only peers of the same user (SO_PEERCRED) and
// messages of at most kMaxLaunchMessage bytes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::ports {

inline constexpr std::size_t kMaxLaunchMessage = 256 * 1024;

struct LaunchRequest {
  std::string cwd;
  std::vector<std::string> args;  // the launch's command line, program first
  friend bool operator==(const LaunchRequest&, const LaunchRequest&) = default;
};

// cwd, NUL, then each argument followed by NUL.
std::string encode_launch(const LaunchRequest& launch);
Result<LaunchRequest> decode_launch(std::string_view bytes);

// $XDG_RUNTIME_DIR/<identifier> (or /tmp/<identifier>-<uid> without one),
// created with mode 0700; refused when it is not a directory owned by this
// user with no access for others.
Result<std::filesystem::path> private_runtime_folder(std::string_view identifier);

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Takes the lock; nullptr when another instance holds it.
  static Result<std::unique_ptr<InstanceGuard>> acquire(const std::filesystem::path& folder);

  // Serves later launches on a thread of its own; `on_launch` runs there.
  Status listen(std::function<void(LaunchRequest)> on_launch);

 private:
  explicit InstanceGuard(std::filesystem::path folder, int lock_fd);
  void serve();

  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::function<void(LaunchRequest)> on_launch_;
  std::thread thread_;
};

// Hands `launch` to the running instance, retrying the connection until
// `patience` has passed (the running instance may still be starting).
Status hand_over_launch(const std::filesystem::path& folder, const LaunchRequest& launch,
                        std::chrono::milliseconds patience);

}  // namespace kiv::ports
