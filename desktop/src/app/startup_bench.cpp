// Start-up figures of the program against a bare WebKitGTK program doing the
// same visible work (two windows, one web view each, one small page each):
// time from process start until both pages finished loading, the resident
// memory of the process with its web processes once loaded, and the time from
// the main window being mapped until its page is interactive (the program's
// first readiness call; the bare page's one bridge call).
//
//   startup_bench <path-to-kiv> [runs]        (inside scripts/with-desktop.sh)
//   startup_bench --bare-window <trace-file>  (the bare program, started by the above)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_tree.hpp"

#pragma GCC diagnostic ignored "-Wold-style-cast"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the bare program ----

struct Bare {
  std::string trace;
  int finished = 0;
};

// WebKit emits load-changed several times per page load; only the final event leaves a line, so
// two pages give two "finished" lines.
void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Bare*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::ofstream(b->trace, std::ios::app) << "finished\n";
}

void on_message(WebKitUserContentManager*, gpointer, gpointer data) {
  std::ofstream(static_cast<Bare*>(data)->trace, std::ios::app) << "ready\n";
}

// Opens both windows and stays in the GTK main loop. Nothing here quits that loop, so the process
// runs until measure sends SIGTERM, and the memory reading is taken while it is still alive.
int run_bare(const char* trace) {
  gtk_init(nullptr, nullptr);
  static Bare bare{trace, 0};
  const char* html =
      "<!doctype html><html><head><meta charset=utf-8><title>Kiv</title></head>"
      "<body><div id=app><h1>Kiv</h1></div></body></html>";
  // The main page makes one bridge call once it runs.
  const char* main_html =
      "<!doctype html><html><head><meta charset=utf-8><title>Kiv</title></head>"
      "<body><div id=app><h1>Kiv</h1></div>"
      "<script>window.webkit.messageHandlers.kiv.postMessage('ready')</script></body></html>";
  for (int i = 0; i < 2; ++i) {
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w), i == 0 ? "Kiv" : "Kiv Voice Bar");
    gtk_window_set_default_size(GTK_WINDOW(w), i == 0 ? 1080 : 380, i == 0 ? 780 : 148);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (i == 0) {
      // The handler is registered before the page is loaded, because the inline script looks up
      // messageHandlers.kiv as soon as it runs.
      webkit_user_content_manager_register_script_message_handler(content, "kiv");
      g_signal_connect(content, "script-message-received::kiv", G_CALLBACK(on_message), &bare);
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &bare);
    gtk_container_add(GTK_CONTAINER(w), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), i == 0 ? main_html : html, "about:blank");
    // Only the first window is shown. For the second, just the view is marked visible and the
    // window stays unmapped, while its page still loads.
    if (i == 0)
      gtk_widget_show_all(w);
    else
      gtk_widget_show(view);
  }
  gtk_main();
  return 0;
}

// ---- measuring ----

long rss_kib(pid_t pid) {
  // A process that ended since it was listed has no status file; the stream then yields no lines
  // and the process counts as 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // Skips the six characters of "VmRSS:"; atol passes over the blanks and stops at the unit, so
    // "VmRSS:   2048 kB" gives 2048.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The process and everything it started.
long tree_rss_kib(pid_t root) {
  auto p = kiv::testing::process_parents();
  std::set<pid_t> tree{root};
  bool grew = true;
  // The passes repeat until one adds nothing, because a child may be listed before its parent.
  // With root 10, and 30 (parent 40) ahead of 40 (parent 10), the first pass adds 40 and the
  // second adds 30.
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : p) {
      if (tree.count(ppid) && !tree.count(pid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  long total = 0;
  // Resident pages shared between processes count once in each of them, so the sum can exceed the
  // physical memory in use.
  for (pid_t pid : tree) total += rss_kib(pid);
  return total;
}

// Counts matching lines, not matches. A file that does not exist yet gives 0, so polling can begin
// before the child has written anything.
int count_lines_with(const std::string& file, const std::string& needle) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// A client window can go away between listing it and reading it (BadWindow);
// the poll simply looks again, so X errors are not fatal here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Whether a window titled "Kiv" is mapped, among the window manager's clients.
bool main_window_mapped(Display* dpy) {
  Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST", True);
  if (list == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &rest,
                         &data) != Success ||
      !data) {
    return false;
  }
  bool mapped = false;
  // Xlib hands format-32 properties back as an array of long, whatever its size, and that is the
  // width of Window.
  auto* windows = reinterpret_cast<Window*>(data);
  for (unsigned long i = 0; i < count && !mapped; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes;
    if (XFetchName(dpy, windows[i], &name) && name) {
      // The title has to match exactly, since the other window's title "Kiv Voice Bar" also begins
      // with "Kiv". IsViewable also demands that every ancestor is mapped, which matters with a
      // window manager that reparents windows.
      mapped = std::string(name) == "Kiv" && XGetWindowAttributes(dpy, windows[i], &attributes) &&
               attributes.map_state == IsViewable;
      XFree(name);
    }
  }
  XFree(data);
  return mapped;
}

struct Sample {
  double ms = 0;
  long kib = 0;
  double mapped_to_ready_ms = 0;
};

// Starts argv with exactly env, polls both conditions and the X server about every millisecond,
// then ends the child. It gives nothing when the display or the spawn fails, or when 60 seconds
// pass before the pages are both loaded and ready.
std::optional<Sample> measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                              const std::function<bool()>& loaded, const std::function<bool()>& ready) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return std::nullopt;
  XSetErrorHandler(ignore_x_error);
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Taken just before the spawn, so process creation and program loading are part of the figure.
  auto start = Clock::now();
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) return std::nullopt;
  posix_spawn_file_actions_destroy(&actions);
  std::optional<Sample> out;
  std::optional<Clock::time_point> mapped_at, ready_at;
  Sample s;
  bool is_loaded = false;
  auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline && !(is_loaded && ready_at)) {
    if (!mapped_at && main_window_mapped(dpy)) mapped_at = Clock::now();
    // Readiness is looked for only after the window was seen mapped. A set ready_at therefore
    // implies a set mapped_at, and the difference below is never negative; a page that was ready
    // before its window gives almost 0.
    if (mapped_at && !ready_at && ready()) ready_at = Clock::now();
    if (!is_loaded && loaded()) {
      is_loaded = true;
      // The time is fixed before the memory is read, so walking the processes does not add to it.
      s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      s.kib = tree_rss_kib(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (is_loaded && ready_at) {
    s.mapped_to_ready_ms = std::chrono::duration<double, std::milli>(*ready_at - *mapped_at).count();
    out = s;
  }
  XCloseDisplay(dpy);
  // The wait blocks until the child has ended, so it leaves no zombie and does not run alongside
  // the next measurement.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return out;
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper middle
// value: 10, 20, 30, 40 gives 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--bare-window") return run_bare(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup_bench <path-to-kiv> [runs]\n");
    return 2;
  }
  std::string kiv = argv[1];
  int runs = argc >= 3 ? std::atoi(argv[2]) : 5;
  char self_buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (n <= 0) return 1;
  std::string self(self_buf, static_cast<std::size_t>(n));

  fs::path root = fs::temp_directory_path() / ("kiv-startup-bench-" + std::to_string(getpid()));
  std::vector<double> kiv_ms, kiv_kib, bare_ms, bare_kib, kiv_ready, bare_ready;
  for (int i = 0; i < runs; ++i) {
    fs::path run = root / std::to_string(i);
    for (const char* d : {"home", "data", "config", "cache", "run"}) fs::create_directories(run / d);
    chmod((run / "run").c_str(), 0700);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // Every XDG_ variable is dropped, not just the five set below, so a run starts without the
      // user's own directories and no name appears twice.
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("XDG_", 0) == 0) continue;
      env.push_back(kv);
    }
    env.push_back("HOME=" + (run / "home").string());
    env.push_back("XDG_DATA_HOME=" + (run / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (run / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (run / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (run / "run").string());

    std::string trace = (run / "report.json.trace").string();
    // The readiness call writes the report, or its refusal ends the page's
    // start-up (a build without the bar's window checks).
    fs::path report = run / "report.json";
    // The two programs are measured one after the other with the same environment and directories,
    // so neither takes processor time from the other.
    auto k = measure(
        {kiv, "--smoke-test", report.string()}, env,
        [&] {
          return count_lines_with(trace, "page:main:Finished") > 0 &&
                 count_lines_with(trace, "page:voicebar:Finished") > 0;
        },
        [&] { return fs::exists(report) || count_lines_with(trace, "initial-promise:") > 0; });
    std::string bare_trace = (run / "bare.trace").string();
    auto b = measure(
        {self, "--bare-window", bare_trace}, env, [&] { return count_lines_with(bare_trace, "finished") >= 2; },
        [&] { return count_lines_with(bare_trace, "ready") >= 1; });
    if (!k || !b) {
      std::fprintf(stderr, "run %d: %s did not load its pages in time\n", i, k ? "the bare program" : "kiv");
      fs::remove_all(root);
      return 1;
    }
    kiv_ms.push_back(k->ms);
    kiv_kib.push_back(static_cast<double>(k->kib));
    bare_ms.push_back(b->ms);
    bare_kib.push_back(static_cast<double>(b->kib));
    kiv_ready.push_back(k->mapped_to_ready_ms);
    bare_ready.push_back(b->mapped_to_ready_ms);
  }
  fs::remove_all(root);
  // Each figure has its own median, so values printed together may come from different runs. A
  // ratio above 1 means kiv needs more than the bare program.
  double km = median(kiv_ms), bm = median(bare_ms), kk = median(kiv_kib), bk = median(bare_kib);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("start to both pages loaded: kiv %.0f ms, bare WebKitGTK %.0f ms, ratio %.2f\n", km, bm, km / bm);
  double kr = median(kiv_ready), br = median(bare_ready);
  std::printf(
      "main window mapped to page interactive: kiv %.0f ms, bare page with one bridge call %.0f ms, ratio %.2f\n", kr,
      br, br > 0 ? kr / br : 0.0);
  std::printf("resident memory with web processes: kiv %.1f MiB, bare WebKitGTK %.1f MiB, ratio %.2f\n", kk / 1024.0,
              bk / 1024.0, kk / bk);
  return 0;
}
