#pragma once
// A file dialog for tests: answers scripted results in order (cancelled when
// the script is empty) and records every request. A test may hold the
// answers back to see callers wait.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/file_dialog.hpp"

namespace kiv::ports {

class FakeFileDialog final : public FileDialog {
 public:
  Result<std::optional<std::string>> choose(const FileDialogRequest& request) override {
    std::unique_lock lock(mutex_);
    requests_.push_back(request);
    ++open_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    --open_;
    Result<std::optional<std::string>> answer = std::optional<std::string>();
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    }
    changed_.notify_all();
    return answer;
  }

  void answer_path(std::string path) { push(std::optional<std::string>(std::move(path))); }
  void answer_cancel() { push(std::optional<std::string>()); }
  void answer_error(std::string text) { push(fail(std::move(text))); }

  std::vector<FileDialogRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // While held, every dialog stays open until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `n` dialogs are open at once (false after the deadline).
  template <class Duration>
  bool wait_open(int n, Duration deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return open_ == n; });
  }
  template <class Duration>
  bool wait_requests(std::size_t n, Duration deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

 private:
  void push(Result<std::optional<std::string>> answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Result<std::optional<std::string>>> script_;
  std::vector<FileDialogRequest> requests_;
  bool held_ = false;
  int open_ = 0;
};

}  // namespace kiv::ports
