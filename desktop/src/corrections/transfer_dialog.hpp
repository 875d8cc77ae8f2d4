#pragma once
// The file dialogs of the four transfer commands (dictionary import and
// export, correction-book import and export): which dialog each action
// shows, one dialog at a time, and the common first step of the commands,
// which asks the platform adapter for a file on the blocking pool and waits.
//
// The platform adapter answers the actions "dictionary_import",
// "dictionary_export", "corrections_import" and "corrections_export" through
// TransferFileChooser::choose_for_action(name).
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/file_dialog.hpp"

namespace kiv::correction_io {

inline constexpr std::string_view kPathEncodingInvalid = "文件路径编码无效";
inline constexpr std::string_view kPathTooLong = "文件路径过长";
// The longest path a dialog may answer, in bytes.
inline constexpr std::size_t kMaxDialogPathBytes = 32767;

// Failure texts of the commands when the dialog step does not finish.
inline constexpr std::string_view kDictionaryDialogInterrupted = "文件选择失败";
inline constexpr std::string_view kImportDialogInterrupted = "文件选择中断 / File selection interrupted";
inline constexpr std::string_view kExportDialogInterrupted = "文件选择中断";

struct TransferAction {
  bool save = false;
  bool corrections = false;
};
// The flags of one of the four transfer action names; nothing for others.
std::optional<TransferAction> transfer_action(std::string_view name);

// The dialog of (save, corrections): filters, offered save name.
ports::FileDialogRequest transfer_dialog_request(bool save, bool corrections);

// Shows the transfer dialogs, one at a time for the whole process: a second
// request waits until the first dialog has closed. Never call it on the main
// thread.
class TransferFileChooser {
 public:
  explicit TransferFileChooser(ports::FileDialog& dialog) : dialog_(dialog) {}

  // {"path": the chosen path} or {"cancelled": true}, or the dialog's error.
  Result<json::Value> choose_transfer_file(bool save, bool corrections);
  // The same for one of the four action names; any other name
  // "Windows adapter does not support this operation". The platform
  // adapter's transfer actions are answered here.
  Result<json::Value> choose_for_action(std::string_view action);

 private:
  ports::FileDialog& dialog_;
  std::mutex lock_;
  bool broken_ = false;  // a dialog call ended abnormally while holding the lock
};

// A whole adapter request ({"action": name}) answered through the chooser;
// every other request "Windows adapter does not support this operation".
Result<json::Value> perform_transfer_action(TransferFileChooser& chooser, const json::Value& request);

// How the transfer commands reach the desktop; a shared state of the
// application.
struct TransferDialogs {
  // The platform adapter's perform(request).
  std::function<Result<json::Value>(json::Value)> perform;
  // Runs a task on the blocking pool; false when the task was refused.
  std::function<bool(std::function<void()>)> run_blocking;
};

// The blocking task of one transfer action: {"action": name} handed to the
// platform adapter, its answer unchanged.
Result<json::Value> transfer_action_task(TransferDialogs& dialogs, std::string_view action);

// The first step of the transfer commands: the chosen path, nothing when the
// user cancelled (or the answer names no path), or an error text: the
// adapter's text unchanged, or `failure_text` when the blocking task did not
// finish normally. Holds no lock while it waits.
Result<std::optional<std::string>> run_transfer_dialog(TransferDialogs& dialogs, std::string_view action,
                                                       std::string_view failure_text);

// The command answer of a cancelled dialog: {"cancelled": true}.
json::Value cancelled_answer();

}  // namespace kiv::correction_io
