// The real GTK file dialog on the test screen, answered with xdotool while
// this thread runs the GTK loop as the program's main thread does.
#include "ports/linux/gtk_file_dialog.hpp"

#include <gtest/gtest.h>

#include "ports/fake/fake_shell.hpp"
#include "testing/test_dir.hpp"

// after gtest: Xlib defines None
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#undef Status
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kiv::ports {
namespace {

using namespace std::chrono_literals;
using Answer = Result<std::optional<std::string>>;

// The mapped toplevel that `pick` accepts, or null.
GtkWidget* visible_toplevel(const std::function<bool(GtkWidget*)>& pick) {
  // The list is freed by the caller but its widgets are not; when several windows match, the last
  // one in the list is returned.
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (gtk_widget_get_mapped(w) && pick(w)) found = w;
  }
  g_list_free(all);
  return found;
}

bool is_chooser(GtkWidget* w) { return GTK_IS_FILE_CHOOSER(w); }

// The test thread plays the main thread: it drains the shell's queue and turns the GTK loop, while
// dialog_.choose() blocks on a second thread. Each wait therefore has to go through pump_until(),
// as a plain wait on the future would stop the dialog from ever appearing.
class GtkFileDialogScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no GTK call is made without a
    // display.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dir_ = testing::fresh_test_dir();
  }

  // Runs the GTK loop and the shell's posted actions until `done` or the
  // deadline.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      shell_.drain();
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Waits for a mapped toplevel of the kind and answers it with xdotool
  // keys (run beside the loop, which keeps turning meanwhile).
  bool press_on(const std::function<bool(GtkWidget*)>& kind, const std::string& keys) {
    GtkWidget* w = nullptr;
    // The predicate stores the window it finds in w, which is then used for the X11 id.
    if (!pump_until([&] { return (w = visible_toplevel(kind)) != nullptr; })) return false;
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    // The 30 s limit ends a stuck xdotool before pump_until's 60 s are over, so the wait below
    // still sees the command finish, with a nonzero status.
    const std::string command = "timeout 30 xdotool windowfocus --sync " + std::to_string(xid) + " " + keys;
    // std::system blocks, and the dialog can take the focus and the keys only while this thread
    // keeps the loop turning.
    auto run = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    if (!pump_until([&] { return run.wait_for(0s) == std::future_status::ready; })) return false;
    return run.get() == 0;
  }

  // An explicit async launch is needed: a deferred one would run choose() on the thread that asks
  // for the result, and wait_for() would never report ready.
  std::future<Answer> choose(FileDialogRequest request) {
    return std::async(std::launch::async, [this, request] { return dialog_.choose(request); });
  }
  Answer answer_of(std::future<Answer>& f) {
    if (!pump_until([&] { return f.wait_for(0s) == std::future_status::ready; })) {
      // Releases the blocked choose(); the destructor of a future from std::async waits for its
      // thread, so the test would otherwise hang instead of failing.
      dialog_.close();
      return fail("no answer");
    }
    return f.get();
  }

  FakeShell shell_;
  // Declared after shell_, whose reference it keeps, so it is built later and destroyed earlier.
  GtkFileDialog dialog_{shell_};
  std::filesystem::path dir_;
};

FileDialogRequest save_request() {
  FileDialogRequest r;
  r.kind = FileDialogKind::save;
  r.offered_name = "Kiv-dictionary.json";
  r.filters = {{"JSON (*.json)", {"*.json"}}};
  return r;
}

TEST_F(GtkFileDialogScreen, SaveOffersTheNameAndAnswersTheTypedPath) {
  auto pending = choose(save_request());
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = visible_toplevel(is_chooser)) != nullptr; }));
  gchar* offered = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
  EXPECT_STREQ(offered, "Kiv-dictionary.json");
  g_free(offered);
  const std::string target = (dir_ / "out.json").string();
  // Ctrl+A selects the offered name so that the typed path replaces it, and the quotes keep the
  // path one word for the command shell.
  ASSERT_TRUE(press_on(is_chooser, "key ctrl+a type --delay 20 '" + target + "'"));
  ASSERT_TRUE(press_on(is_chooser, "key Return"));
  auto answer = answer_of(pending);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::optional<std::string>(target));
}

// Covers two outcomes that must stay distinct: Escape gives a successful result with no path,
// while a call after close() gives an error.
TEST_F(GtkFileDialogScreen, EscapeCancelsAndAClosedLoopAnswersAtOnce) {
  FileDialogRequest open;
  open.filters = {{"JSON (*.json)", {"*.json"}}};
  auto pending = choose(open);
  ASSERT_TRUE(press_on(is_chooser, "key Escape"));
  auto answer = answer_of(pending);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::optional<std::string>());

  dialog_.close();
  // The closed flag is seen before anything is posted, so this call ends without opening a dialog.
  auto late = choose(open);
  auto refused = answer_of(late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kFileDialogUnavailable);
}

}  // namespace
}  // namespace kiv::ports
