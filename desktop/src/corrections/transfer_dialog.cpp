/*
 * Turns the name of an import or export action into a file dialog and the user's choice into a
 * path, a cancellation or an error. run_transfer_dialog starts a task that passes the action as a
 * JSON request to the dialogs' perform hook, and waits for its answer. perform_transfer_action
 * unpacks such a request and hands it to the chooser, which shows the dialog and checks the path.
 */
#include "corrections/transfer_dialog.hpp"

#include <exception>
#include <future>
#include <memory>

#include "core/base/utf8.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv::correction_io {

// The flags are save, then corrections: "corrections_import" gives {false, true}, an open dialog
// for the corrections file.
std::optional<TransferAction> transfer_action(std::string_view name) {
  if (name == "dictionary_import") return TransferAction{false, false};
  if (name == "dictionary_export") return TransferAction{true, false};
  if (name == "corrections_import") return TransferAction{false, true};
  if (name == "corrections_export") return TransferAction{true, true};
  return std::nullopt;
}

ports::FileDialogRequest transfer_dialog_request(bool save, bool corrections) {
  ports::FileDialogRequest r;
  r.kind = save ? ports::FileDialogKind::save : ports::FileDialogKind::open;
  if (corrections) {
    r.filters = {{"Personal corrections (*.json)", {"*.json"}}};
    if (save) r.offered_name = "Kiv-personal-corrections.json";
  } else {
    r.filters = {
        {"Dictionary (*.json;*.txt)", {"*.json", "*.txt"}}, {"JSON (*.json)", {"*.json"}}, {"Text (*.txt)", {"*.txt"}}};
    if (save) r.offered_name = "Kiv-dictionary.json";
  }
  return r;
}

Result<json::Value> TransferFileChooser::choose_transfer_file(bool save, bool corrections) {
  // Held while the dialog is open, so a second request to this chooser waits until the first is
  // answered.
  std::lock_guard lock(lock_);
  if (broken_) return fail(std::string(ports::kFileDialogUnavailable));
  Result<std::optional<std::string>> chosen = std::optional<std::string>();
  try {
    chosen = dialog_.choose(transfer_dialog_request(save, corrections));
  } catch (...) {
    // A dialog that threw is not tried again: this call passes the exception on, and later ones
    // answer kFileDialogUnavailable at once. An ordinary error result does not set the flag.
    broken_ = true;
    throw;
  }
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return cancelled_answer();
  const std::string& path = **chosen;
  // The size is in bytes. An overlong or badly encoded path is refused, never shortened or
  // repaired, since it would then name another file.
  if (path.size() > kMaxDialogPathBytes) return fail(std::string(kPathTooLong));
  if (!utf8::is_valid(path)) return fail(std::string(kPathEncodingInvalid));
  json::Value answer = json::Value::object();
  answer["path"] = path;
  return answer;
}

Result<json::Value> TransferFileChooser::choose_for_action(std::string_view action) {
  auto flags = transfer_action(action);
  if (!flags) return fail(std::string(ports::kUnsupportedPlatformAction));
  return choose_transfer_file(flags->save, flags->corrections);
}

Result<json::Value> perform_transfer_action(TransferFileChooser& chooser, const json::Value& request) {
  if (request.is_object()) {
    auto it = request.find("action");
    if (it != request.end() && it->is_string()) return chooser.choose_for_action(it->get_ref<const std::string&>());
  }
  return fail(std::string(ports::kUnsupportedPlatformAction));
}

Result<json::Value> transfer_action_task(TransferDialogs& dialogs, std::string_view action) {
  json::Value request = json::Value::object();
  request["action"] = std::string(action);
  return dialogs.perform(std::move(request));
}

// Blocks the calling thread until the task ends, so the task must run on a different one or
// already be done when run_blocking returns.
Result<std::optional<std::string>> run_transfer_dialog(TransferDialogs& dialogs, std::string_view action,
                                                       std::string_view failure_text) {
  // A task that is dropped unrun or ends abnormally leaves the promise
  // broken, which the wait below reads as "did not finish normally".
  auto promise = std::make_shared<std::promise<Result<json::Value>>>();
  auto answer = promise->get_future();
  bool started = false;
  try {
    // The task holds the only reference to the promise.
    started = dialogs.run_blocking([&dialogs, promise = std::move(promise), name = std::string(action)] {
      try {
        promise->set_value(transfer_action_task(dialogs, name));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    started = false;
  }
  if (!started) return fail(std::string(failure_text));
  Result<json::Value> outcome = json::Value();
  try {
    outcome = answer.get();
  } catch (...) {
    return fail(std::string(failure_text));
  }
  // Errors the chooser reports keep their own text; failure_text covers only a task that did not
  // start or ended abnormally.
  if (!outcome) return fail(outcome.error());
  if (outcome->is_object()) {
    auto it = outcome->find("path");
    if (it != outcome->end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
  }
  // An answer without a path, such as {"cancelled": true}, is a success with no value, so callers
  // can tell cancelling from failing.
  return std::optional<std::string>();
}

json::Value cancelled_answer() {
  json::Value v = json::Value::object();
  v["cancelled"] = true;
  return v;
}

}  // namespace kiv::correction_io
