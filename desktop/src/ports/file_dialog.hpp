#pragma once
// The system's file dialog: open an existing file or choose a name to save
// to. One call shows one dialog and blocks the calling thread (never the main
// thread) until the user answers it.
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.hpp"

namespace kiv::ports {

enum class FileDialogKind { open, save };

struct FileFilter {
  std::string name;                   // shown to the user, e.g. "JSON (*.json)"
  std::vector<std::string> patterns;  // "*.json"; matched without regard to letter case
  bool operator==(const FileFilter&) const = default;
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::open;
  std::string offered_name;  // the save dialog's initial name; empty for open
  std::vector<FileFilter> filters;
  bool operator==(const FileDialogRequest&) const = default;
};

// Messages of the dialog port.
inline constexpr std::string_view kFileDialogFailed = "文件选择失败 / File dialog failed";
inline constexpr std::string_view kFileDialogUnavailable = "文件窗口不可用";

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // The chosen path as the system gives it (bytes, possibly not UTF-8), or
  // nothing when the user cancelled; an error text when the dialog could not
  // be shown or answered no file name.
  virtual Result<std::optional<std::string>> choose(const FileDialogRequest& request) = 0;
};

}  // namespace kiv::ports
