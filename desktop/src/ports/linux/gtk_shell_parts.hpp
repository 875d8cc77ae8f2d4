#pragma once
// The GTK shell's own parts, shared by its files and private to them: the
// shell class with its views, and the X property helpers. gtk_shell.cpp holds
// the life of the shell and its event loop, gtk_shell_windows.cpp the
// windows, gtk_shell_overlay.cpp the voice bar's window-manager treatment,
// gtk_shell_tray.cpp the tray and gtk_shell_pages.cpp the pages (bridge
// script, scheme serving, script messages, the load watchdog).
// Ours first: Xlib defines Status as a macro.
#include "ports/linux/gtk_shell.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ports/action_queue.hpp"
#include "ports/linux/handles.hpp"
#include "ports/linux/x_display.hpp"

// Xlib defines Status as a macro.
#undef Status

#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

namespace kiv::ports::gtk_shell_parts {

// Memory Xlib handed over.
template <class T>
using XMemory = Owned<T, XFree>;

// A 32-bit property of `w` as longs; nothing when it is missing.
std::optional<std::vector<long>> long_property(Display* dpy, Window w, const char* name, Atom type, long count);
bool has_property(Display* dpy, Window w, const char* name);

class LinuxShell;

struct View {
  LinuxShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool guarded = false;   // a protected overlay: its treatment is restored when changed
  std::string url;        // the page this view shows
  guint watch = 0;        // the no-progress timer of the current load
  unsigned attempts = 0;  // loads made again since the page last finished loading
  // How the current load ended before its finish event: with an error, or
  // replaced by another load.
  enum class Cut { none, failed, replaced } cut = Cut::none;
  bool ending_process = false;  // this view is ending its own web process
  bool fixed_size = false;      // sized by the program alone
  int min_width = 0;            // the lower bound of a resizable window's size
  int min_height = 0;
  bool shown = false;        // shown once: its frame has been fitted to the work area
  bool transparent = false;  // its clear pixels show what lies below, given a compositor
  // The crashes of its web process in the current row, and when the last
  // one came.
  unsigned crashes = 0;
  std::chrono::steady_clock::time_point last_crash;
};

class LinuxShell final : public GtkShell {
 public:
  LinuxShell(ShellSetup setup, ShellHooks hooks, std::filesystem::path runtime)
      : setup_(std::move(setup)),
        page_prefix_(fmt::format("{}://{}/", setup_.page_scheme, setup_.page_host)),
        hooks_(std::move(hooks)),
        runtime_(std::move(runtime)),
        main_thread_(std::this_thread::get_id()) {}

  ~LinuxShell() override;

  Status init();

  int run() override;

  // ---- windows ----

  Status create_window(const WindowConfig& c) override;

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Status set_title(std::string_view label, std::string_view title) override;

  Result<std::string> title(std::string_view label) const override;

  Status show_window(std::string_view label) override;

  Status focus_window(std::string_view label) override;

  Status hide_window(std::string_view label) override;

  bool is_visible(std::string_view label) const override;

  Status evaluate_script(std::string_view label, std::string script) override;

  // ---- voice bar ----

  Status protect_overlay(std::string_view label) override;

  Result<OverlayTreatment> overlay_treatment(std::string_view label) override;

  Status unsettle_overlay(std::string_view label) override;

  Status click_window(std::string_view label, std::int32_t x, std::int32_t y) override;

  std::uint64_t active_window() override;

  Result<DisplayInfo> display_info(std::string_view label, bool allow_pinned) override;
  std::vector<DisplayInfo> displays() override;

  Result<WindowRect> window_rect(std::string_view label) override;

  Status place_window(std::string_view label, WindowRect r) override;

  Status show_without_activation(std::string_view label) override;

  bool await_on_screen(std::string_view label, std::chrono::milliseconds limit) override;

  Status move_window(std::string_view label, std::int32_t x, std::int32_t y) override;

  Result<PointerState> pointer_state() override;

  std::uint64_t native_handle(std::string_view label) const override;

  Status show_notice(std::string_view title, std::string_view text) override;

  static void on_notice_response(GtkDialog* dialog, gint, gpointer);

  bool has_tray(std::string_view id) const override { return indicator_ != nullptr && tray_id_ == id; }

  void pin_display_of_focused_window(bool pin) override;

  // _NET_WM_PID of the focused window or of its nearest ancestor that has one.
  std::optional<std::int64_t> focused_window_pid() override;

  // ---- tray ----

  Status create_tray(const TrayConfig& config, std::function<void(const std::string&)> on_item) override;

  Status update_tray(const std::vector<TrayItem>& items) override;

  void exit(int code) override;

  // ---- any thread ----

  Status post(std::function<void()> action) override;

  Status emit(std::string_view event, const json::Value& payload) override;

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

 private:
  View* find(std::string_view label) const;

  static constexpr auto kSizeHints = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);

  // Equal lower and upper size bounds: a fixed size.
  static GdkGeometry size_bounds(int width, int height);

  static void hold_size(GtkWindow* w, int width, int height);

  static GdkWindow* x11_window(const View& v);

  static void set_min_size(GtkWindow* w, int width, int height);

  // The work area of the monitor the window is on (before it is realized:
  // the primary monitor's).
  static std::optional<GdkRectangle> work_area(const View& v);

  static gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer data);

  static void fit_frame_to_work_area(View& v);

  // Tells a transparent view's page whether the screen's compositing
  // manager draws its clear pixels (see WindowConfig::transparent).
  static void tell_compositing(View& v);

  static void on_composited_changed(GdkScreen*, gpointer data);

  // Waits a little for the server to report the rectangle a configure
  // request asked for (a window manager grants it after a round of its own).
  template <typename Done>
  void await_rect(std::string_view label, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (true) {
      gdk_display_sync(gdk_display_get_default());
      auto now = window_rect(label);
      if (!now || done(*now) || std::chrono::steady_clock::now() >= deadline) return;
      g_usleep(2000);
    }
  }

  static void set_decorations(Display* dpy, Window w, bool decorated);

  static void set_input_hint(Display* dpy, Window w, bool input);

  // Waits (up to 5 s) until the window manager has handled every request
  // made on the window so far. A manager answers each configure request of a
  // window it manages with a configure notice once it gets to it (ICCCM
  // 4.1.5); the request asks for no edge, which the overlay wants anyway.
  // Without a manager there is nothing to wait for.
  static void await_window_manager(Display* dpy, Window xid);

  // The overlay's guard: whatever asked for a frame, the input focus or an
  // edge on the voice bar, the bar takes its own treatment back.
  static void guard_treatment(View& v);

  static GdkFilterReturn on_overlay_xevent(GdkXEvent* native, GdkEvent*, gpointer data);

  static void watch_treatment(GtkWidget* widget, gpointer data);

  static std::unexpected<std::string> no_window(std::string_view label);

  static gboolean on_terminate(gpointer data);

  static gboolean drain(gpointer data);

  // Serves kiv://localhost/<path> from the embedded assets.
  static void serve(WebKitURISchemeRequest* request, gpointer);

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data);

  // The built-in commands of ports::kServedShellCommands, each one here; the
  // pages use the event subscription only.
  Result<json::Value> shell_command(View& v, const std::string& name, const json::Value& args);

  // ---- page loads ----
  // A load is watched from its request to its end: every load event starts
  // the wait again. A load that makes no progress for the setup's patience is
  // made again; when no view's page made progress meanwhile, the view's web
  // process is ended first (a stuck one holds the next load too). A load that
  // failed is made again after the same wait, and a web process that ended
  // loads its views' pages again. Each further attempt before the page
  // finishes waits twice as long, so a page that cannot load is tried ever
  // more rarely.

  void load_page(View& v);

  std::chrono::milliseconds patience(const View& v) const;

  void watch_load(View& v);

  static void stop_watch(View& v);

  void trouble(const View& v, const std::string& what);

  static std::string seconds_text(std::chrono::milliseconds ms);

  static gboolean on_no_progress(gpointer data);

  // A crash of the view's web process, counted in its row: answers whether
  // the row still allows the page to load again.
  bool crash_allows_reload(View& v) const;

  // The page is left unloaded: nothing loads it again.
  void give_up_page(View& v);

  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  // Only the application's own pages may be shown; no new windows.
  bool is_own_page(const char* uri) const { return uri && std::string_view(uri).starts_with(page_prefix_); }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data);

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

  // A window whose close was not prevented is gone: forget its widgets.
  static void on_destroy(GtkWidget*, gpointer data);

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

  static void on_tray_item(GtkMenuItem* item, gpointer data);

  static inline LinuxShell* serving_ = nullptr;  // the shell that serves the pages (main thread)
  ShellSetup setup_;
  std::string page_prefix_;
  ShellHooks hooks_;
  std::filesystem::path runtime_;
  std::thread::id main_thread_;
  std::vector<std::unique_ptr<View>> views_;
  ActionQueue queue_;
  std::mutex source_mutex_;
  guint drain_source_ = 0;
  // Released in this order, the last declared first.
  GObjectPtr<GDBusConnection> session_bus_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GdkPixbuf> icon_;
  std::string tray_id_;
  std::function<void(const std::string&)> tray_handler_;
  std::atomic<bool> pinned_{false};
  std::atomic<int> pinned_x_{0};
  std::atomic<int> pinned_y_{0};
  int scale_ = 1;
  std::chrono::steady_clock::time_point last_progress_;  // the last load event of any view
  int exit_code_ = 0;
  bool exit_requested_ = false;
};

}  // namespace kiv::ports::gtk_shell_parts
