#pragma once
// The file dialog on GTK: a GtkFileChooserNative (GTK's own dialog here, the
// desktop portal wherever GTK uses one), created on the main thread and
// answered from its "response" signal while the calling thread waits; the
// main loop is never nested.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "ports/file_dialog.hpp"
#include "ports/shell.hpp"

namespace kiv::ports {

class GtkFileDialog final : public FileDialog {
 public:
  explicit GtkFileDialog(Shell& shell) : shell_(shell) {}

  // Blocks until the user answers; on the main thread itself, or once the
  // event loop is gone, answers "文件窗口不可用" at once.
  Result<std::optional<std::string>> choose(const FileDialogRequest& request) override;

  // The event loop has ended: every waiting call answers "文件窗口不可用".
  void close();

  struct Waiter;

 private:
  Shell& shell_;
  std::mutex mutex_;
  bool closed_ = false;
  std::set<std::shared_ptr<Waiter>> waiting_;
};

// A glob pattern that matches `pattern` without regard to ASCII letter case
// ("*.json" -> "*.[jJ][sS][oO][nN]").
std::string case_insensitive_pattern(std::string_view pattern);

}  // namespace kiv::ports
