// The real shell in this process: a page served from the embedded assets
// calls through the bridge and reports what it saw.
#include "ports/linux/gtk_shell.hpp"

#include "context/configuration.hpp"
#include "ports/linux/testing/shell_loop.hpp"
#include "testing/test_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
// after gtest: Xlib defines None
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#undef Status
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kiv::ports {
namespace {

constexpr const char* kPageScript = R"JS((async function () {
  const api = window.__KIV__;
  const out = { secure: window.isSecureContext, origin: location.origin };
  try { out.title = await api.invoke('plugin:window|title', {}); } catch (e) { out.title = 'E:' + e; }
  try { await api.invoke('plugin:window|set_size', {}); out.setSize = 'ok'; } catch (e) { out.setSize = e; }
  try { await api.invoke('no_such_command', {}); out.unknown = 'ok'; } catch (e) { out.unknown = e; }
  try { out.echo = await api.invoke('echo', { text: 'ü "q"' }); } catch (e) { out.echo = 'E:' + e; }
  try { await api.invoke('fails', {}); } catch (e) { out.fails = typeof e + ':' + e; }
  try { await fetch('kiv://localhost/app.js'); out.fetch = 'ok'; } catch (e) { out.fetch = 'blocked'; }
  out.popup = window.open('kiv://localhost/index.html') === null ? 'refused' : 'opened';
  const frame = document.createElement('iframe');
  frame.src = '/missing/page.html';
  await new Promise(function (resolve) { frame.onload = resolve; document.body.appendChild(frame); });
  out.fallback = frame.contentDocument && frame.contentDocument.getElementById('app') ? 'index' : 'other';
  await api.invoke('report', { stage: JSON.stringify(out) });
})();)JS";

TEST(GtkShell, ServesPagesAndBridgesCalls) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  GtkShell* shell_ptr = nullptr;
  std::vector<std::string> loads;
  std::optional<json::Value> report;
  ShellHooks hooks;
  hooks.page_load = [&](const std::string& label, PageLoadEvent e) {
    loads.push_back(label + ":" + std::string(word(e)));
    if (e == PageLoadEvent::finished && loads.size() == 2) (void)shell_ptr->evaluate_script(label, kPageScript);
  };
  hooks.invoke = [&](Invocation&& call) {
    if (call.name == "echo") {
      call.reply.answer(json::Value(call.args));
      return true;
    }
    if (call.name == "fails") {
      call.reply.answer(fail("失败 / it failed"));
      return true;
    }
    if (call.name == "report") {
      report = json::parse(call.args["stage"].get<std::string>()).value_or(json::Value());
      call.reply.answer(json::Value());
      shell_ptr->exit(0);
      return true;
    }
    return false;
  };
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), std::move(hooks), runtime);
  ASSERT_TRUE(shell) << shell.error();
  shell_ptr = shell->get();
  context.windows[0].visible = false;
  ASSERT_TRUE((*shell)->create_window(context.windows[0]));
  // A deadline, so a broken bridge fails the test instead of hanging it.
  int code = testing::run_within(**shell, std::chrono::seconds(60));
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_TRUE(report && report->is_object());
  const auto& r = *report;
  EXPECT_EQ(loads, (std::vector<std::string>{"main:Started", "main:Finished"}));
  EXPECT_EQ(r["secure"], true);
  EXPECT_EQ(r["origin"], "kiv://localhost");
  EXPECT_EQ(r["title"], "Kiv");
  EXPECT_EQ(r["setSize"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(r["unknown"], "Command no_such_command not found");
  EXPECT_EQ(r["echo"], json::parse(R"({"text":"ü \"q\""})").value());
  EXPECT_EQ(r["fails"], "string:失败 / it failed");
  EXPECT_EQ(r["fetch"], "blocked");  // connect-src names only the bridge
  EXPECT_EQ(r["popup"], "refused");
  EXPECT_EQ(r["fallback"], "index");
}

// The running web processes this process started (WebKit names them so); an
// ended one not yet reaped does not count.
std::vector<pid_t> child_web_processes() {
  std::vector<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces, so read after the last ')'.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z" && state != "X" &&
        line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      found.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
    }
  }
  return found;
}

TEST(GtkShell, BothWindowsShareOneWebProcessAndKeepTheirOwnCalls) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  GtkShell* shell_ptr = nullptr;
  std::map<std::string, std::string> seen;  // calling window -> the title it read of its own window
  int web_processes = -1;
  ShellHooks hooks;
  hooks.page_load = [&](const std::string& label, PageLoadEvent e) {
    if (e != PageLoadEvent::finished) return;
    (void)shell_ptr->evaluate_script(label, R"JS((async function () {
      const title = await window.__KIV__.invoke('plugin:window|title', {});
      await window.__KIV__.invoke('report', { title: title });
    })();)JS");
  };
  hooks.invoke = [&](Invocation&& call) {
    if (call.name != "report") return false;
    seen[call.window] = call.args["title"].get<std::string>();
    call.reply.answer(json::Value());
    if (seen.size() == 2) {
      web_processes = static_cast<int>(child_web_processes().size());
      shell_ptr->exit(0);
    }
    return true;
  };
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), std::move(hooks), runtime);
  ASSERT_TRUE(shell) << shell.error();
  shell_ptr = shell->get();
  for (auto& w : context.windows) {
    w.visible = false;
    w.title = w.label + " window";
    ASSERT_TRUE((*shell)->create_window(w));
  }
  int code = testing::run_within(**shell, std::chrono::seconds(60));
  ASSERT_EQ(code, 0) << "the pages did not report in time";
  ASSERT_EQ(context.windows.size(), 2u);
  for (const auto& w : context.windows) EXPECT_EQ(seen[w.label], w.label + " window") << w.label;
  EXPECT_EQ(web_processes, 1);
}

// Both windows' pages, each loaded and answering calls, while the pages are
// made to fail in between: the pages must come back on their own.
struct Recovery {
  GtkShell* shell = nullptr;
  std::map<std::string, int> answered;  // window -> pages that answered a call
  std::vector<std::string> trouble;     // "<window>: <what>"
  std::vector<std::string> loads;       // "<window>:<event>"
  std::vector<pid_t> touched;           // web processes the test stopped or killed
  std::vector<std::string> lost;        // pages the shell gave up
  std::function<void(Recovery&, const std::string& label, PageLoadEvent)> on_load;
  std::function<void(Recovery&)> on_answer;
  std::function<void(Recovery&)> on_lost;

  ShellHooks hooks() {
    ShellHooks h;
    h.page_load = [this](const std::string& label, PageLoadEvent e) {
      loads.push_back(label + ":" + std::string(word(e)));
      if (on_load) on_load(*this, label, e);
      if (e != PageLoadEvent::finished) return;
      (void)shell->evaluate_script(label, "window.__KIV__.invoke('report', {});");
    };
    h.page_trouble = [this](const std::string& label, const std::string& what) {
      trouble.push_back(label + ": " + what);
    };
    h.page_lost = [this](const std::string& label) {
      lost.push_back(label);
      if (on_lost) on_lost(*this);
    };
    h.invoke = [this](Invocation&& call) {
      if (call.name != "report") return false;
      ++answered[call.window];
      call.reply.answer(json::Value());
      if (on_answer) on_answer(*this);
      return true;
    };
    return h;
  }

  bool both_answered(int times) const {
    auto at = [&](const char* label) {
      auto it = answered.find(label);
      return it == answered.end() ? 0 : it->second;
    };
    return at("main") >= times && at("voicebar") >= times;
  }

  bool any_trouble(std::string_view text) const {
    for (const auto& t : trouble) {
      if (t == text) return true;
    }
    return false;
  }

  std::string what_happened() const {
    std::string out = "loads:";
    for (const auto& l : loads) out += " " + l;
    out += "\ntrouble:";
    for (const auto& t : trouble) out += "\n  " + t;
    return out;
  }

  ~Recovery() {
    // A stopped process must not outlive a failed test.
    for (pid_t p : touched) ::kill(p, SIGKILL);
  }
};

// Runs the shell with both windows until the test ends it; answers the exit
// code (3: the deadline passed).
int run_both_windows(GtkShell& shell, std::vector<WindowConfig> windows) {
  for (auto& w : windows) {
    w.visible = false;
    if (!shell.create_window(w)) return 4;
  }
  int code = testing::run_within(shell, std::chrono::seconds(180));
  return code;
}

TEST(GtkShell, PagesComeBackWhenTheirWebProcessEnds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  Recovery r;
  bool killed = false;
  r.on_answer = [&killed](Recovery& run) {
    if (!killed && run.both_answered(1)) {
      // Both pages are up in their one web process: it goes away.
      killed = true;
      run.touched = child_web_processes();
      for (pid_t p : run.touched) ::kill(p, SIGKILL);
    } else if (killed && run.both_answered(2)) {
      run.shell->exit(0);
    }
  };
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), r.hooks(), runtime);
  ASSERT_TRUE(shell) << shell.error();
  r.shell = shell->get();
  ASSERT_EQ(run_both_windows(**shell, context.windows), 0) << "the pages did not come back\n" << r.what_happened();
  EXPECT_EQ(r.touched.size(), 1u);
  for (const char* label : {"main", "voicebar"}) {
    EXPECT_TRUE(r.any_trouble(std::string(label) + ": web process crashed, loading the page again"))
        << label << "\n"
        << r.what_happened();
  }
}

TEST(GtkShell, AWindowMadeWhileTheWebProcessRunsLeavesItRunning) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  Recovery r;
  auto context = build_application_context();
  // A third window, made once both pages answered from the running process
  // (as a probe makes its own), shown and given the focus.
  WindowConfig late = context.windows[0];
  late.label = "late";
  late.title = "Late window";
  late.visible = true;
  late.focus = true;
  bool made = false;
  struct Poke {
    Recovery* run = nullptr;
    guint source = 0;
    bool due = false;
  } poke{&r};
  r.on_answer = [&](Recovery& run) {
    if (!made && run.both_answered(1)) {
      made = true;
      if (!run.shell->create_window(late)) run.shell->exit(4);
    } else if (made && !poke.due && run.answered["late"] == 1) {
      // Its page answered from the shared process: every page calls once
      // more a while later, so a crash that follows has time to show.
      poke.due = true;
      poke.source = g_timeout_add_seconds(
          2,
          [](gpointer p) {
            auto* pending = static_cast<Poke*>(p);
            pending->source = 0;
            for (const char* label : {"main", "voicebar", "late"}) {
              (void)pending->run->shell->evaluate_script(label, "window.__KIV__.invoke('report', {});");
            }
            return G_SOURCE_REMOVE;
          },
          &poke);
    } else if (run.both_answered(2) && run.answered["late"] >= 2) {
      run.shell->exit(0);
    }
  };
  auto shell = GtkShell::create(shell_setup(context), r.hooks(), runtime);
  ASSERT_TRUE(shell) << shell.error();
  r.shell = shell->get();
  const int code = run_both_windows(**shell, context.windows);
  if (poke.source) g_source_remove(poke.source);
  ASSERT_EQ(code, 0) << "the pages did not answer\n" << r.what_happened();
  EXPECT_TRUE(r.trouble.empty()) << r.what_happened();
  EXPECT_EQ(child_web_processes().size(), 1u);
}

TEST(GtkShell, ALoadWithoutProgressEndsItsWebProcessAndLoadsThePageAgain) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  Recovery r;
  r.on_load = [](Recovery& run, const std::string& label, PageLoadEvent e) {
    // The main page has just started loading: its web process stops answering.
    if (run.touched.empty() && label == "main" && e == PageLoadEvent::started) {
      run.touched = child_web_processes();
      for (pid_t p : run.touched) ::kill(p, SIGSTOP);
    }
  };
  r.on_answer = [](Recovery& run) {
    if (run.both_answered(1)) run.shell->exit(0);
  };
  auto context = build_application_context();
  auto setup = shell_setup(context);
  // Short here; a busy machine that is merely slow only costs more attempts.
  setup.page_patience = std::chrono::seconds(3);
  auto shell = GtkShell::create(std::move(setup), r.hooks(), runtime);
  ASSERT_TRUE(shell) << shell.error();
  r.shell = shell->get();
  ASSERT_EQ(run_both_windows(**shell, context.windows), 0) << "the pages did not load\n" << r.what_happened();
  ASSERT_FALSE(r.touched.empty());
  // No page makes progress in the stopped process that both views share:
  // the attempt of whichever view notices first ends it.
  EXPECT_TRUE(std::any_of(r.trouble.begin(), r.trouble.end(), [](const std::string& t) {
    return (t.starts_with("main: no load progress for ") || t.starts_with("voicebar: no load progress for ")) &&
           t.ends_with(", ending its web process and loading the page again");
  })) << r.what_happened();
  // The stopped process is gone.
  for (pid_t p : r.touched) {
    const auto& running = child_web_processes();
    EXPECT_EQ(std::count(running.begin(), running.end(), p), 0) << p;
  }
}

}  // namespace
}  // namespace kiv::ports

namespace kiv::ports {
namespace {

GtkWindow* toplevel_titled(const char* title) {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    auto* w = static_cast<GtkWindow*>(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && std::string_view(t) == title) found = w;
  }
  g_list_free(all);
  return found;
}

// The window manager has taken the window in (it sets WM_STATE).
bool managed(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return false;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy, GDK_WINDOW_XID(gw), wm_state, 0, 2, False, AnyPropertyType, &type, &format, &items,
                              &after, &data);
  if (data) XFree(data);
  return rc == Success && type != 0 && items > 0;
}

bool wm_running() {
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, AnyPropertyType, &type, &format, &items,
                              &after, &data);
  if (data) XFree(data);
  return rc == Success && items > 0;
}

bool viewable(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  return gw && gdk_window_is_viewable(gw);
}

struct FocusRun {
  GtkShell* shell = nullptr;
  GtkWindow* main = nullptr;
  GtkWindow* bar = nullptr;
  int step = 0;
  bool main_active_after = false;
  bool bar_active_after = true;
  bool main_active_after_click = false;
  bool bar_active_after_click = true;
  bool released = false;
  bool wm = false;
  WindowRect placed;
  std::optional<std::int64_t> focused_pid;
};

TEST(GtkShell, VoicebarShowsWithoutTakingTheFocus) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), ShellHooks{}, runtime);
  ASSERT_TRUE(shell) << shell.error();
  for (const auto& w : context.windows) ASSERT_TRUE((*shell)->create_window(w));
  ASSERT_TRUE((*shell)->protect_overlay("voicebar"));
  static FocusRun run;
  run = FocusRun{};
  run.shell = shell->get();
  run.main = toplevel_titled("Kiv");
  run.bar = toplevel_titled("Kiv Voice Bar");
  ASSERT_TRUE(run.main && run.bar);
  run.wm = wm_running();
  GtkWidget* bar_view = gtk_bin_get_child(GTK_BIN(run.bar));
  g_signal_connect(bar_view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     run.released = true;
                     return FALSE;
                   }),
                   nullptr);
  g_timeout_add(
      10,
      [](gpointer) -> gboolean {
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        if (run.step == 0 && gtk_window_is_active(run.main)) {
          // The main window has the focus: show the bar the way the session does.
          auto display = run.shell->display_info("voicebar", true);
          if (!display) return G_SOURCE_CONTINUE;
          run.placed = WindowRect{display->left + 10, display->bottom - 120, 380, 74};
          (void)run.shell->place_window("voicebar", run.placed);
          (void)run.shell->show_without_activation("voicebar");
          run.step = 1;
        } else if (run.step == 1 && viewable(run.bar) && (!run.wm || managed(run.bar))) {
          // One more round trip so a focus change would have arrived.
          gdk_display_sync(gdk_display_get_default());
          run.step = 2;
        } else if (run.step == 2) {
          run.main_active_after = gtk_window_is_active(run.main);
          run.bar_active_after = gtk_window_is_active(run.bar);
          run.focused_pid = run.shell->focused_window_pid();
          if (!run.wm) {
            // Without a window manager the X focus follows the pointer, so a
            // click says nothing about the bar; the click needs a manager.
            run.main_active_after_click = run.main_active_after;
            run.bar_active_after_click = run.bar_active_after;
            run.shell->exit(0);
            return G_SOURCE_REMOVE;
          }
          // A click into the bar reaches it but must not move the focus.
          int x = 0, y = 0;
          gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(run.bar)), &x, &y);
          XTestFakeMotionEvent(dpy, -1, x + 20, y + 20, CurrentTime);
          XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
          XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
          XSync(dpy, False);
          run.step = 3;
        } else if (run.step == 3 && run.released) {
          gdk_display_sync(gdk_display_get_default());
          run.step = 4;
        } else if (run.step == 4) {
          run.main_active_after_click = gtk_window_is_active(run.main);
          run.bar_active_after_click = gtk_window_is_active(run.bar);
          run.shell->exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  int code = testing::run_within(**shell, std::chrono::seconds(60));
  ASSERT_EQ(code, 0) << "stuck at step " << run.step;
  EXPECT_TRUE((*shell)->is_visible("voicebar"));
  EXPECT_TRUE(run.main_active_after);
  EXPECT_FALSE(run.bar_active_after);
  // The focused window is the main window: this process.
  EXPECT_EQ(run.focused_pid, std::optional<std::int64_t>(getpid()));
  EXPECT_TRUE(run.main_active_after_click);
  EXPECT_FALSE(run.bar_active_after_click);
  EXPECT_FALSE(gtk_window_get_accept_focus(run.bar));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(run.bar));
  EXPECT_FALSE(gtk_window_get_decorated(run.bar));
  EXPECT_EQ(gtk_window_get_type_hint(run.bar), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
}

// A window whose close the hooks do not prevent is destroyed by the toolkit;
// the shell then no longer knows it, and neither an event nor the shell's own
// end touches it again.
TEST(GtkShell, ADestroyedWindowIsForgotten) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  auto context = build_application_context();
  for (auto& w : context.windows) w.visible = false;
  auto shell = GtkShell::create(shell_setup(context), ShellHooks{}, runtime);
  ASSERT_TRUE(shell) << shell.error();
  for (const auto& w : context.windows) ASSERT_TRUE((*shell)->create_window(w));
  GtkWindow* bar = toplevel_titled("Kiv Voice Bar");
  ASSERT_NE(bar, nullptr);
  gtk_widget_destroy(GTK_WIDGET(bar));
  EXPECT_FALSE((*shell)->has_window("voicebar"));
  EXPECT_FALSE((*shell)->show_window("voicebar"));
  EXPECT_TRUE((*shell)->has_window("main"));
  ASSERT_TRUE((*shell)->emit("session-updated", json::Value()));
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  shell->reset();
}

TEST(GtkShell, AWebProcessThatKeepsCrashingLeavesThePagesUnloadedAndTheNoticeShows) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  Recovery r;
  int kills = 0;
  // Each time both pages are up again, their process is killed.
  r.on_answer = [&kills](Recovery& run) {
    if (!run.both_answered(kills + 1)) return;
    ++kills;
    const auto running = child_web_processes();
    run.touched.insert(run.touched.end(), running.begin(), running.end());
    for (pid_t p : running) ::kill(p, SIGKILL);
  };
  // Once both pages are given up, the notice shows and a while passes in
  // which nothing loads.
  std::size_t loads_when_lost = 0;
  struct Quiet {
    GtkShell* shell = nullptr;
    guint source = 0;
  } quiet;
  r.on_lost = [&](Recovery& run) {
    if (run.lost.size() != 2) return;
    loads_when_lost = run.loads.size();
    EXPECT_TRUE(run.shell->show_notice("Kiv notice", "the pages are lost"));
    quiet.shell = run.shell;
    quiet.source = g_timeout_add_seconds(
        3,
        [](gpointer p) {
          auto* q = static_cast<Quiet*>(p);
          q->source = 0;
          q->shell->exit(0);
          return G_SOURCE_REMOVE;
        },
        &quiet);
  };
  auto context = build_application_context();
  auto setup = shell_setup(context);
  setup.crash_reloads = 2;
  auto shell = GtkShell::create(std::move(setup), r.hooks(), runtime);
  ASSERT_TRUE(shell) << shell.error();
  r.shell = shell->get();
  const int code = run_both_windows(**shell, context.windows);
  if (quiet.source) g_source_remove(quiet.source);
  ASSERT_EQ(code, 0) << "the pages were not given up\n" << r.what_happened();
  EXPECT_EQ(kills, 3);
  std::sort(r.lost.begin(), r.lost.end());
  EXPECT_EQ(r.lost, (std::vector<std::string>{"main", "voicebar"}));
  EXPECT_EQ(r.loads.size(), loads_when_lost) << r.what_happened();
  EXPECT_TRUE(child_web_processes().empty());
  for (const char* label : {"main", "voicebar"}) {
    EXPECT_TRUE(
        r.any_trouble(std::string(label) + ": web process crashed 3 times in a row, the page is not loaded again"))
        << r.what_happened();
  }
  GtkWindow* notice = toplevel_titled("Kiv notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(notice)));
  gtk_widget_destroy(GTK_WIDGET(notice));
}

// The mode bits of a path, or -1 when it does not exist.
int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Every path under `root` (itself included) that another local user could
// reach and read or change: each folder on the way is searchable by others
// and the path itself is readable or writable by them.
std::vector<std::string> open_to_others(const std::filesystem::path& root) {
  std::vector<std::string> found;
  if (mode_of(root) < 0) return found;
  if ((mode_of(root) & 077) != 0) found.push_back(root.string());
  if ((mode_of(root) & 011) == 0) return found;  // no one else gets in
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it)();
       it.increment(ec)) {
    const int mode = mode_of(it->path());
    if (mode >= 0 && (mode & 066) != 0) found.push_back(it->path().string());
    if (it->is_directory() && (mode & 011) == 0) it.disable_recursion_pending();
  }
  return found;
}

// Under the user's umask 000 the web engine's own folders (website data and
// cache) and the tray image are still the user's alone: the folders 0700,
// the image 0600. Before, they followed the umask (world-writable folders, a
// 0666 image).
TEST(GtkShell, TheEnginesFoldersAndTheTrayImageArePrivateUnderAnyUmask) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  const auto dir = testing::fresh_test_dir();
  const auto runtime = dir / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // A user whose data and cache folders do not exist yet; read by the
  // toolkit once, before anything else asks.
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  const mode_t old_mask = ::umask(0);
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{old_mask};

  auto context = build_application_context();
  bool loaded = false;
  ShellHooks hooks;
  GtkShell* shell_ptr = nullptr;
  hooks.page_load = [&](const std::string&, PageLoadEvent e) {
    if (e == PageLoadEvent::finished) {
      loaded = true;
      shell_ptr->exit(0);
    }
  };
  auto shell = GtkShell::create(shell_setup(context), std::move(hooks), runtime);
  ASSERT_TRUE(shell) << shell.error();
  shell_ptr = shell->get();
  context.windows[0].visible = false;
  ASSERT_TRUE((*shell)->create_window(context.windows[0]));
  auto tray = (*shell)->create_tray(TrayConfig{"kiv-umask-test", "Kiv", {}, true}, [](const std::string&) {});
  testing::run_within(**shell, std::chrono::seconds(90));
  ASSERT_TRUE(loaded) << "the page never loaded";

  const char* prgname = g_get_prgname();
  ASSERT_NE(prgname, nullptr);
  const auto data = dir / "data" / prgname;
  const auto cache = dir / "cache" / prgname;
  EXPECT_EQ(mode_of(data), 0700);
  EXPECT_EQ(mode_of(cache), 0700);
  EXPECT_EQ(open_to_others(dir / "data"), std::vector<std::string>{});
  EXPECT_EQ(open_to_others(dir / "cache"), std::vector<std::string>{});
  if (tray) {
    EXPECT_EQ(mode_of(runtime / "kiv-umask-test.png"), 0600);
  } else {
    std::printf("no tray to check the image of: %s\n", tray.error().c_str());
  }
  shell->reset();
}

}  // namespace
}  // namespace kiv::ports

namespace kiv::ports {
namespace {

struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
};

// The 32-bit values of a root or window property (empty when missing).
std::vector<long> cardinals(Display* dpy, Window w, const char* name, long count) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, count, False, XA_CARDINAL, &actual, &format, &n,
                         &after, &data) == Success &&
      data && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + n);
  }
  if (data) XFree(data);
  return out;
}

// The work area the window manager announces, else the whole screen.
Frame announced_work_area(Display* dpy) {
  auto area = cardinals(dpy, DefaultRootWindow(dpy), "_NET_WORKAREA", 4);
  if (area.size() >= 4) {
    return Frame{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                 static_cast<int>(area[3])};
  }
  return Frame{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
}

// The window with the frame the window manager reports around it, on the
// screen.
Frame outer_frame(GtkWindow* w) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  XWindowAttributes a;
  XGetWindowAttributes(dpy, GDK_WINDOW_XID(gw), &a);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, GDK_WINDOW_XID(gw), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  auto edges = cardinals(dpy, GDK_WINDOW_XID(gw), "_NET_FRAME_EXTENTS", 4);  // left, right, top, bottom
  if (edges.size() < 4) edges.assign(4, 0);
  return Frame{x - static_cast<int>(edges[0]), y - static_cast<int>(edges[2]),
               a.width + static_cast<int>(edges[0] + edges[1]), a.height + static_cast<int>(edges[2] + edges[3])};
}

bool inside(const Frame& f, const Frame& area) {
  return f.x >= area.x && f.y >= area.y && f.x + f.width <= area.x + area.width &&
         f.y + f.height <= area.y + area.height;
}

std::string describe(const Frame& f) { return fmt::format("{}x{}+{}+{}", f.width, f.height, f.x, f.y); }

// The main window (1080x780 with its frame on the test desktop's 1280x800
// screen) and a window whose minimum alone exceeds the screen both open with
// their frames inside the work area.
TEST(GtkShell, WindowsOpenWithTheirFramesInsideTheWorkArea) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), ShellHooks{}, runtime);
  ASSERT_TRUE(shell) << shell.error();
  WindowConfig big;
  big.label = "big";
  big.url = "index.html";
  big.title = "Oversized";
  big.width = 4000;
  big.height = 3000;
  big.min_width = 3000;
  big.min_height = 2500;
  big.focus = false;
  for (const auto& w : context.windows) {
    if (w.label == "main") {
      ASSERT_TRUE((*shell)->create_window(w));
    }
  }
  ASSERT_TRUE((*shell)->create_window(big));
  static std::vector<GtkWindow*> windows;
  windows = {toplevel_titled("Kiv"), toplevel_titled("Oversized")};
  ASSERT_TRUE(windows[0] && windows[1]);
  static bool wm = false;
  wm = wm_running();
  g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
        for (GtkWindow* w : windows) {
          if (!viewable(w) || (wm && !managed(w)) || !inside(outer_frame(w), announced_work_area(dpy))) {
            return G_SOURCE_CONTINUE;
          }
        }
        static_cast<GtkShell*>(p)->exit(0);
        return G_SOURCE_REMOVE;
      },
      shell->get());
  testing::run_within(**shell, std::chrono::seconds(30));
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Frame area = announced_work_area(dpy);
  for (GtkWindow* w : windows) {
    ASSERT_TRUE(viewable(w)) << gtk_window_get_title(w);
    const Frame f = outer_frame(w);
    EXPECT_TRUE(inside(f, area)) << gtk_window_get_title(w) << " " << describe(f) << " in " << describe(area);
  }
  // The oversized window takes what the work area holds, no less.
  const Frame f = outer_frame(windows[1]);
  EXPECT_EQ(f.width, area.width) << describe(f);
  EXPECT_EQ(f.height, area.height) << describe(f);
}

}  // namespace
}  // namespace kiv::ports

namespace kiv::ports {
namespace {

// A pixel of the window's own contents as 0xAARRGGBB (0xRRGGBB for a
// window without alpha).
unsigned long window_pixel(GtkWindow* w, int x, int y) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (!gw) return 0;
  XWindowAttributes a;
  if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &a) || a.map_state != IsViewable) return 0;
  // The window may go between the two requests.
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XImage* image = XGetImage(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), x, y, 1, 1, AllPlanes, ZPixmap);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!image) return 0;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return pixel;
}

struct CompositorRun {
  GtkShell* shell = nullptr;
  GtkWindow* bar = nullptr;
  Display* other = nullptr;  // the stand-in compositing manager's connection
  Window owner = 0;
  int step = 0;
  bool asking = false;               // a question to the page is on its way
  std::string root_classes;          // the page's answer
  unsigned long pixels[2] = {0, 0};  // the bar's corner: no manager, none again
};

// Asks the bar's page for its root element's classes (answered into
// run.root_classes).
void ask_root_classes(CompositorRun& run) {
  if (run.asking) return;
  run.asking = true;
  auto* web = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(run.bar)));
  const char* script = "document.documentElement.className";
  webkit_web_view_evaluate_javascript(
      web, script, -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<CompositorRun*>(data);
        r->asking = false;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (!value) return;
        gchar* text = jsc_value_to_string(value);
        r->root_classes = text ? text : "";
        g_free(text);
        g_object_unref(value);
      },
      &run);
}

// The voice bar's page on a screen without a compositing manager draws its
// window's margin in the bar's colour (the server would show clear pixels
// black), leaves it to the manager while one owns the screen's _NET_WM_CM_Sn
// selection, and draws it again once the manager is gone.
TEST(GtkShell, ATransparentBarDrawsItsMarginWhileNoCompositingManagerRuns) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), ShellHooks{}, runtime);
  ASSERT_TRUE(shell) << shell.error();
  if (gdk_screen_is_composited(gdk_screen_get_default())) GTEST_SKIP() << "a compositing manager runs";
  for (const auto& w : context.windows) {
    if (w.label == "voicebar") {
      ASSERT_TRUE((*shell)->create_window(w));
    }
  }
  ASSERT_TRUE((*shell)->protect_overlay("voicebar"));
  auto display = (*shell)->display_info("voicebar", false);
  ASSERT_TRUE(display) << display.error();
  ASSERT_TRUE((*shell)->place_window("voicebar", WindowRect{display->left + 10, display->top + 10, 380, 148}));
  ASSERT_TRUE((*shell)->show_without_activation("voicebar"));
  static CompositorRun run;
  run = CompositorRun{};
  run.shell = shell->get();
  run.bar = toplevel_titled("Kiv Voice Bar");
  ASSERT_NE(run.bar, nullptr);
  ASSERT_EQ(gdk_visual_get_depth(gtk_widget_get_visual(GTK_WIDGET(run.bar))), 32) << "no visual with alpha";
  g_timeout_add(
      20,
      [](gpointer) -> gboolean {
        CompositorRun& r = run;
        const unsigned long corner = window_pixel(r.bar, 1, 1);
        // Drawn in the bar's colour.
        const bool drawn = corner == 0xff19212fUL;
        if (r.step == 0 && drawn) {
          r.pixels[0] = corner;
          r.root_classes = "?";
          // A compositing manager starts: it takes the screen's selection.
          r.other = XOpenDisplay(nullptr);
          const int screen = DefaultScreen(r.other);
          r.owner = XCreateSimpleWindow(r.other, RootWindow(r.other, screen), 0, 0, 1, 1, 0, 0, 0);
          const std::string name = fmt::format("_NET_WM_CM_S{}", screen);
          XSetSelectionOwner(r.other, XInternAtom(r.other, name.c_str(), False), r.owner, CurrentTime);
          XSync(r.other, False);
          r.step = 1;
        } else if (r.step == 1) {
          // The page leaves the margin to the manager. (Whether the server
          // then shows it clear needs a real manager's redirection.)
          ask_root_classes(r);
          if (!gdk_screen_is_composited(gdk_screen_get_default()) || r.root_classes == "?" ||
              r.root_classes.find("opaque-window") != std::string::npos) {
            return G_SOURCE_CONTINUE;
          }
          // The manager ends: its window, and with it the selection, goes.
          XDestroyWindow(r.other, r.owner);
          XCloseDisplay(r.other);
          r.other = nullptr;
          r.root_classes = "?";
          r.step = 2;
        } else if (r.step == 2) {
          // The page draws the margin again.
          ask_root_classes(r);
          if (!drawn || r.root_classes.find("opaque-window") == std::string::npos) return G_SOURCE_CONTINUE;
          r.pixels[1] = corner;
          r.shell->exit(0);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  int code = testing::run_within(**shell, std::chrono::seconds(90));
  if (run.other) XCloseDisplay(run.other);
  ASSERT_EQ(code, 0) << "stuck at step " << run.step << ", the corner is "
                     << fmt::format("{:08x}", window_pixel(run.bar, 1, 1)) << ", the page's root classes \""
                     << run.root_classes << '"';
  EXPECT_EQ(run.pixels[0], 0xff19212fUL);
  EXPECT_EQ(run.pixels[1], 0xff19212fUL);
}

}  // namespace
}  // namespace kiv::ports

namespace kiv::ports {
namespace {

// The tray menu's items as "label" or "label (disabled)", found through the
// menu's own toplevel.
std::vector<std::string> tray_menu_items() {
  std::vector<std::string> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (!child || !GTK_IS_MENU(child)) continue;
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      out.push_back(
          fmt::format("{}{}", label ? label : "", gtk_widget_get_sensitive(GTK_WIDGET(i->data)) ? "" : " (disabled)"));
    }
    g_list_free(items);
  }
  g_list_free(all);
  return out;
}

TEST(GtkShell, TrayItemsTakeTheirNewTextsAndStates) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
  auto runtime = testing::fresh_test_dir();
  auto context = build_application_context();
  auto shell = GtkShell::create(shell_setup(context), ShellHooks{}, runtime);
  ASSERT_TRUE(shell) << shell.error();
  TrayConfig config{
      "kiv-items-test", "Kiv", {{"open", "打开 Kiv"}, {"cancel", "取消录音", false}, {"quit", "退出"}}, false};
  auto tray = (*shell)->create_tray(config, [](const std::string&) {});
  if (!tray) GTEST_SKIP() << tray.error();
  EXPECT_EQ(tray_menu_items(), (std::vector<std::string>{"打开 Kiv", "取消录音 (disabled)", "退出"}));
  // Unknown ids are left out; items not named keep what they had.
  ASSERT_TRUE((*shell)->update_tray({{"cancel", "Cancel", true}, {"quit", "Quit"}, {"missing", "Missing"}}));
  EXPECT_EQ(tray_menu_items(), (std::vector<std::string>{"打开 Kiv", "Cancel", "Quit"}));
  ASSERT_TRUE((*shell)->update_tray({{"open", "Open"}, {"cancel", "Cancel", false}}));
  EXPECT_EQ(tray_menu_items(), (std::vector<std::string>{"Open", "Cancel (disabled)", "Quit"}));
}

}  // namespace
}  // namespace kiv::ports
