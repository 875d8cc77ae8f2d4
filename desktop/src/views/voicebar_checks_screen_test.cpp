// The voice-bar checks against the real shell on the test screen: a bar with
// its treatment passes them and takes its treatment back from another
// program; a bar without it fails them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "context/configuration.hpp"
#include "ports/linux/gtk_shell.hpp"
#include "ports/linux/testing/shell_loop.hpp"
#include "testing/fake_ports.hpp"
#include "testing/test_dir.hpp"
#include "views/testing/failed_checks.hpp"
#include "views/voicebar.hpp"
#include "views/voicebar_checks.hpp"
// after the project's headers: Xlib defines None and Status
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#undef Status
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kiv {
namespace {

GtkWindow* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && std::string_view(t) == title) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

bool viewable(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return false;
  XWindowAttributes a;
  return XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &a) && a.map_state == IsViewable;
}

// Sets the bar's input hint from a connection of its own, like any other
// program on the display could.
void grant_input_from_outside(std::uint64_t window) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XWMHints* hints = XGetWMHints(other, window);
  XWMHints fresh{};
  XWMHints* h = hints ? hints : &fresh;
  h->flags |= InputHint;
  h->input = True;
  XSetWMHints(other, window, h);
  if (hints) XFree(hints);
  XSync(other, False);
  XCloseDisplay(other);
}

struct ScreenRun {
  ports::GtkShell* shell = nullptr;
  App* app = nullptr;
  GtkWindow* main = nullptr;
  GtkWindow* bar = nullptr;
  int step = 0;
  std::optional<Result<json::Value>> checks;
  bool restored_from_outside = false;
  bool main_active_after = false;
  std::optional<Result<json::Value>> evidence;
};

// Shows the main window with the focus and the bar beside it, runs the
// checks on the main thread, then (for a guarded bar) has another client
// grant the bar the input focus and waits for the guard to take it back.
void run_on_screen(bool guarded, ScreenRun& run) {
  auto runtime = testing::fresh_test_dir();
  auto context = build_application_context();
  auto shell = ports::GtkShell::create(shell_setup(context), ports::ShellHooks{}, runtime);
  ASSERT_TRUE(shell) << shell.error();
  for (const auto& w : context.windows) ASSERT_TRUE((*shell)->create_window(w));
  if (guarded) {
    ASSERT_TRUE((*shell)->protect_overlay(kVoicebarLabel));
  }
  testing::FakePorts fakes;
  App app(
      **shell, context, ArgumentList{"kiv"}, [](std::function<void()> t) { t(); }, fakes.app_ports());
  static ScreenRun* current = nullptr;
  current = &run;
  run.shell = shell->get();
  run.app = &app;
  run.main = toplevel_titled("Kiv");
  run.bar = toplevel_titled("Kiv Voice Bar");
  ASSERT_TRUE(run.main && run.bar);
  static bool guarded_run = false;
  guarded_run = guarded;
  g_timeout_add(
      10,
      [](gpointer) -> gboolean {
        ScreenRun& r = *current;
        if (r.step == 0 && gtk_window_is_active(r.main)) {
          show_voicebar_window(*r.app);
          r.step = 1;
        } else if (r.step == 1 && viewable(r.bar)) {
          gdk_display_sync(gdk_display_get_default());
          r.checks = check_overlay_behaviour(*r.app);
          r.evidence = inspect_voicebar_focus(*r.app);
          if (!guarded_run) {
            r.shell->exit(0);
            return G_SOURCE_REMOVE;
          }
          r.step = 2;
        } else if (r.step == 2) {
          // Let the focus events of the checks arrive before reading the focus.
          r.main_active_after = gtk_window_is_active(r.main);
          grant_input_from_outside(r.shell->native_handle(kVoicebarLabel));
          r.step = 3;
        } else if (r.step == 3) {
          auto t = r.shell->overlay_treatment(kVoicebarLabel);
          if (t && !t->takes_input) {
            r.restored_from_outside = true;
            r.shell->exit(0);
            return G_SOURCE_REMOVE;
          }
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  int code = testing::run_within(**shell, std::chrono::seconds(90));
  ASSERT_EQ(code, 0) << "stuck at step " << run.step;
}

TEST(VoicebarScreen, AGuardedBarPassesTheChecksAndTakesItsTreatmentBack) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  ScreenRun run;
  run_on_screen(true, run);
  ASSERT_TRUE(run.checks);
  ASSERT_TRUE(*run.checks) << run.checks->error();
  EXPECT_EQ(testing::failed_checks(**run.checks), std::vector<std::string>{}) << json::write(**run.checks);
  EXPECT_TRUE(run.main_active_after);
  ASSERT_TRUE(run.evidence && *run.evidence);
  EXPECT_EQ(json::write(**run.evidence), R"({"key":false,"main":false,"nonactivating_panel":true})");
  EXPECT_TRUE(run.restored_from_outside);
}

TEST(VoicebarScreen, ABarWithoutItsTreatmentFailsTheStyleChecks) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  ScreenRun run;
  run_on_screen(false, run);
  ASSERT_TRUE(run.checks);
  ASSERT_TRUE(*run.checks) << run.checks->error();
  const json::Value& checks = **run.checks;
  for (const char* name :
       {"frame_free", "no_activate", "style_guarded", "drag_moves_without_frame", "click_no_activate"}) {
    EXPECT_FALSE(checks[name].get<bool>()) << name;
  }
}

}  // namespace
}  // namespace kiv
