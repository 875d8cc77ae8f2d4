/*
 * Lets a worker thread ask the user for a file and sleep until the answer comes. choose()
 * registers a Waiter and posts show() to the main thread, which opens the native dialog;
 * on_response() later turns the user's action into the answer. A refused post or close() can
 * finish the same Waiter instead, and the first answer stands. The set of waiting calls and the
 * closed flag share one mutex, while each Waiter guards its own answer with another.
 */
#include "ports/linux/gtk_file_dialog.hpp"

#include <gtk/gtk.h>

#include "ports/linux/handles.hpp"

namespace kiv::ports {

struct GtkFileDialog::Waiter {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  Result<std::optional<std::string>> answer = std::optional<std::string>();

  void finish(Result<std::optional<std::string>> a) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      answer = std::move(a);
      done = true;
    }
    done_changed.notify_all();
  }
};

namespace {

using Waiter = GtkFileDialog::Waiter;

// Lives on the heap from show() to on_response(), and its share of the waiter keeps that valid
// even if close() has already let choose() return.
struct Shown {
  std::shared_ptr<Waiter> waiter;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The reference show() took with the dialog, given up when the dialog answers.
  GObjectPtr<GtkNativeDialog> owned(dialog);
  auto* shown = static_cast<Shown*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    if (name) {
      shown->waiter->finish(std::optional<std::string>(std::string(name.get())));
    } else {
      // Accepting without a local file name is an error, whereas any response other than accept
      // below is a success holding no path.
      shown->waiter->finish(fail(std::string(kFileDialogFailed)));
    }
  } else {
    shown->waiter->finish(std::optional<std::string>());
  }
  // The handler carries the pointer freed on the next line, so it is disconnected first; the
  // dialog is still alive because `owned` drops its reference only on return.
  g_signal_handlers_disconnect_by_data(dialog, shown);
  delete shown;
}

// Main thread.
void show(const std::shared_ptr<Waiter>& waiter, const FileDialogRequest& request) {
  const bool save = request.kind == FileDialogKind::save;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      nullptr, nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (!dialog) {
    waiter->finish(fail(std::string(kFileDialogUnavailable)));
    return;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.offered_name.empty()) gtk_file_chooser_set_current_name(chooser, request.offered_name.c_str());
  }
  GtkFileFilter* first = nullptr;
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, case_insensitive_pattern(p).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (!first) first = filter;
  }
  if (first) gtk_file_chooser_set_filter(chooser, first);
  auto* shown = new Shown{waiter};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), shown);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

std::string case_insensitive_pattern(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper || lower) {
      // For 'J', l becomes 'j' and u is worked back to 'J', giving "[jJ]"; 'j' gives the same.
      const char l = upper ? static_cast<char>(c - 'A' + 'a') : c;
      const char u = static_cast<char>(l - 'a' + 'A');
      out += '[';
      out += l;
      out += u;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::optional<std::string>> GtkFileDialog::choose(const FileDialogRequest& request) {
  // Waiting here would block the very thread that must run show() and deliver the response.
  if (shell_.on_main_thread()) return fail(std::string(kFileDialogUnavailable));
  auto waiter = std::make_shared<Waiter>();
  {
    // Checking and inserting under one lock means close() either finds this waiter in the set or
    // makes the call refuse.
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(kFileDialogUnavailable));
    waiting_.insert(waiter);
  }
  // Captured by value, since close() may end choose() before the action runs.
  if (!shell_.post([waiter, request] { show(waiter, request); })) {
    waiter->finish(fail(std::string(kFileDialogUnavailable)));
  }
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  {
    std::unique_lock lock(waiter->mutex);
    waiter->done_changed.wait(lock, [&] { return waiter->done; });
    answer = waiter->answer;
  }
  // The waiter's lock is released before this one is taken: close() locks mutex_ first and then
  // each waiter, so nesting them the other way round could deadlock.
  std::lock_guard lock(mutex_);
  waiting_.erase(waiter);
  return answer;
}

void GtkFileDialog::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (const auto& w : waiting_) w->finish(fail(std::string(kFileDialogUnavailable)));
}

}  // namespace kiv::ports
