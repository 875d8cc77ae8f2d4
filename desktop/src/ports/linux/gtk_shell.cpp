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
#include <mutex>
#include <thread>

#include "ports/action_queue.hpp"
#include "ports/linux/x_display.hpp"

// Xlib defines Status as a macro.
#undef Status

#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

namespace kiv::ports {

namespace {

// Adds `folder` to the default icon theme's search path unless it is listed.
void add_icon_search_path(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = paths[i] && folder == paths[i];
  g_strfreev(paths);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

constexpr std::string_view kBridge = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kiv;
  if (!handler || window.__KIV_IPC__) return;
  var post = handler.postMessage.bind(handler);
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(name, args) {
    var message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message || e));
    }
    return post(message).then(function (text) {
      var envelope = JSON.parse(text);
      if (envelope.ok) return envelope.value;
      throw envelope.error;
    }, function (e) {
      throw String(e && e.message || e);
    });
  }
  function listen(event, callback) {
    var name = String(event);
    return invoke('plugin:event|listen', { event: name }).then(function () {
      var id = nextId++;
      (listeners[name] = listeners[name] || new Map()).set(id, callback);
      return function unlisten() {
        if (listeners[name]) listeners[name].delete(id);
      };
    });
  }
  function deliver(event, payload) {
    var set = listeners[event];
    if (!set) return;
    set.forEach(function (callback) {
      try { callback({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__KIV_IPC__', { value: invoke });
  Object.defineProperty(window, '__KIV_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KIV__', { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();
)JS";

std::string envelope(const Result<json::Value>& r) {
  json::Value e = json::Value::object();
  if (r) {
    e["ok"] = true;
    e["value"] = *r;
  } else {
    e["ok"] = false;
    e["error"] = r.error();
  }
  return json::write(e);
}

// _MOTIF_WM_HINTS: five longs, the decorations field valid when flag 2 is set.
constexpr long kMotifDecorationsFlag = 2;
constexpr int kMotifFields = 5;

std::optional<std::vector<long>> long_property(Display* dpy, Window w, const char* name, Atom type, long count) {
  const Atom atom = XInternAtom(dpy, name, True);
  if (atom == 0) return std::nullopt;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<long>> out;
  if (XGetWindowProperty(dpy, w, atom, 0, count, False, type, &actual, &format, &n, &after, &data) == Success && data &&
      format == 32 && actual != 0) {
    const auto* values = reinterpret_cast<const long*>(data);
    out.emplace(values, values + n);
  }
  if (data) XFree(data);
  return out;
}

OverlayTreatment read_treatment(Display* dpy, Window w) {
  OverlayTreatment t;
  const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  auto hints = long_property(dpy, w, "_MOTIF_WM_HINTS", motif, kMotifFields);
  // Without the hint a window manager frames the window.
  t.decorated = !(hints && hints->size() >= 3 && ((*hints)[0] & kMotifDecorationsFlag) && (*hints)[2] == 0);
  XWMHints* wm = XGetWMHints(dpy, w);
  t.takes_input = !(wm && (wm->flags & InputHint) && !wm->input);
  if (wm) XFree(wm);
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth)) {
    t.border_width = static_cast<std::int32_t>(border);
  }
  if (auto extents = long_property(dpy, w, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4)) {
    for (long e : *extents) t.frame_extents += static_cast<std::int32_t>(e);
  }
  return t;
}

bool settled(const OverlayTreatment& t) {
  return !t.decorated && !t.takes_input && t.border_width == 0 && t.frame_extents == 0;
}

bool has_property(Display* dpy, Window w, const char* name) {
  const Atom atom = XInternAtom(dpy, name, True);
  if (atom == 0) return false;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found =
      XGetWindowProperty(dpy, w, atom, 0, 1, False, AnyPropertyType, &actual, &format, &n, &after, &data) == Success &&
      actual != 0;
  if (data) XFree(data);
  return found;
}

// The active toplevel: the window manager's _NET_ACTIVE_WINDOW, else the
// input focus climbed to the window with WM_STATE or the child of the root.
Window active_toplevel(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  if (has_property(dpy, root, "_NET_SUPPORTING_WM_CHECK")) {
    if (auto active = long_property(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1); active && !active->empty()) {
      return static_cast<Window>((*active)[0]);
    }
  }
  Window w = 0;
  int revert = 0;
  XGetInputFocus(dpy, &w, &revert);
  while (w > PointerRoot && w != root) {
    if (has_property(dpy, w, "WM_STATE")) return w;
    Window r = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == r) return w;
    w = parent;
  }
  return 0;
}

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
};

class LinuxShell final : public GtkShell {
 public:
  LinuxShell(ShellSetup setup, ShellHooks hooks, std::filesystem::path runtime)
      : setup_(std::move(setup)),
        page_prefix_(fmt::format("{}://{}/", setup_.page_scheme, setup_.page_host)),
        hooks_(std::move(hooks)),
        runtime_(std::move(runtime)),
        main_thread_(std::this_thread::get_id()) {}

  ~LinuxShell() override {
    if (serving_ == this) serving_ = nullptr;
    queue_.close();
    {
      std::lock_guard lock(source_mutex_);
      if (drain_source_) g_source_remove(drain_source_);
      drain_source_ = 0;
    }
    for (auto& v : views_) {
      if (v->window) gtk_widget_destroy(v->window);
    }
    if (icon_) g_object_unref(icon_);
    if (indicator_) g_object_unref(indicator_);
    if (session_bus_) g_object_unref(session_bus_);
  }

  Status init() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
    const int size = setup_.icon_size;
    if (size > 0 && setup_.icon_rgba.size() == static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
      icon_ = gdk_pixbuf_new_from_data(setup_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                       nullptr, nullptr);
      gtk_window_set_default_icon(icon_);
    }
    // The default web context takes a scheme's handler once per process: the
    // handler serves through the shell that exists at the time.
    serving_ = this;
    static std::vector<std::string> registered;
    if (std::find(registered.begin(), registered.end(), setup_.page_scheme) == registered.end()) {
      registered.push_back(setup_.page_scheme);
      WebKitWebContext* ctx = webkit_web_context_get_default();
      webkit_web_context_register_uri_scheme(ctx, setup_.page_scheme.c_str(), &LinuxShell::serve, nullptr, nullptr);
      WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
      webkit_security_manager_register_uri_scheme_as_secure(sec, setup_.page_scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, setup_.page_scheme.c_str());
    }
    return {};
  }

  int run() override {
    // A termination request (log-out, service stop) ends the loop like quit.
    guint term = g_unix_signal_add(SIGTERM, &LinuxShell::on_terminate, this);
    guint intr = g_unix_signal_add(SIGINT, &LinuxShell::on_terminate, this);
    if (!exit_requested_) gtk_main();
    g_source_remove(term);
    g_source_remove(intr);
    queue_.close();
    return exit_code_;
  }

  // ---- windows ----

  Status create_window(const WindowConfig& c) override {
    if (find(c.label)) return fail(fmt::format("a window labelled {} already exists", c.label));
    auto v = std::make_unique<View>();
    v->shell = this;
    v->label = c.label;
    v->content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(std::string(kBridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(v->content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(v->content, "kiv", nullptr);
    g_signal_connect(v->content, "script-message-with-reply-received::kiv", G_CALLBACK(&LinuxShell::on_message),
                     v.get());
    // A window after the first shares the first live window's web process
    // (a related view) rather than starting one of its own. Each view keeps
    // its own content manager, settings and signals, so calls and policy
    // decisions stay with their window.
    WebKitWebView* related = nullptr;
    for (const auto& other : views_) {
      if (other->web) {
        related = other->web;
        break;
      }
    }
    v->web = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", v->content, nullptr));
    g_object_unref(v->content);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(v->web);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The pages are small and mostly still: drawn without the GPU, the shared
    // web process holds no GL context (a third less of its memory, measured
    // under software GL) and start-up and the bar's drawing cost the same.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_title(w, c.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(c.width), static_cast<int>(c.height));
    if (c.min_width || c.min_height) {
      GdkGeometry g{};
      g.min_width = static_cast<int>(c.min_width.value_or(0));
      g.min_height = static_cast<int>(c.min_height.value_or(0));
      gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    // A fixed size is held by equal size bounds on a window the toolkit
    // counts as resizable: one it counts as fixed takes its page's natural
    // size each time it is shown, whatever size it was given.
    v->fixed_size = !c.resizable;
    if (v->fixed_size) hold_size(w, static_cast<int>(c.width), static_cast<int>(c.height));
    gtk_window_set_decorated(w, c.decorations);
    gtk_window_set_deletable(w, c.closable);
    gtk_window_set_keep_above(w, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
    gtk_window_set_accept_focus(w, c.focusable);
    gtk_window_set_focus_on_map(w, c.focus);
    if (!c.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(v->web), static_cast<int>(c.width), static_cast<int>(c.height));
    }
    if (c.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(v->window);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(v->window, visual);
      gtk_widget_set_app_paintable(v->window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(v->web, &clear);
    }
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    gtk_widget_show(GTK_WIDGET(v->web));

    g_signal_connect(v->web, "load-changed", G_CALLBACK(&LinuxShell::on_load), v.get());
    g_signal_connect(v->web, "load-failed", G_CALLBACK(&LinuxShell::on_load_failed), v.get());
    g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(&LinuxShell::on_process_ended), v.get());
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(&LinuxShell::on_policy), v.get());
    g_signal_connect(v->web, "create", G_CALLBACK(&LinuxShell::on_create), v.get());
    g_signal_connect(v->window, "delete-event", G_CALLBACK(&LinuxShell::on_delete), v.get());
    g_signal_connect(v->window, "destroy", G_CALLBACK(&LinuxShell::on_destroy), v.get());
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(&LinuxShell::on_focus_in), v.get());
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(&LinuxShell::on_focus_out), v.get());

    View* raw = v.get();
    raw->url = page_prefix_ + c.url;
    views_.push_back(std::move(v));
    load_page(*raw);
    if (c.visible) {
      if (c.focus) {
        gtk_window_present(w);
      } else {
        gtk_widget_show(raw->window);
      }
    }
    return {};
  }

  bool has_window(std::string_view label) const override { return find(label) != nullptr; }

  Status set_title(std::string_view label, std::string_view title) override {
    View* v = find(label);
    if (!v) return no_window(label);
    gtk_window_set_title(GTK_WINDOW(v->window), std::string(title).c_str());
    return {};
  }

  Result<std::string> title(std::string_view label) const override {
    View* v = find(label);
    if (!v) return no_window(label);
    const char* t = gtk_window_get_title(GTK_WINDOW(v->window));
    return std::string(t ? t : "");
  }

  Status show_window(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    gtk_widget_show(v->window);
    return {};
  }

  Status focus_window(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    gtk_window_set_focus_on_map(GTK_WINDOW(v->window), TRUE);
    gtk_window_present_with_time(GTK_WINDOW(v->window), GDK_CURRENT_TIME);
    return {};
  }

  Status hide_window(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    gtk_widget_hide(v->window);
    return {};
  }

  bool is_visible(std::string_view label) const override {
    View* v = find(label);
    return v && gtk_widget_get_visible(v->window);
  }

  Status evaluate_script(std::string_view label, std::string script) override {
    View* v = find(label);
    if (!v) return no_window(label);
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  // ---- voice bar ----

  Status protect_overlay(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GtkWindow* w = GTK_WINDOW(v->window);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_keep_above(w, TRUE);
    if (!gtk_widget_get_realized(v->window)) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (!v->guarded) {
      v->guarded = true;
      if (gtk_widget_get_realized(v->window)) {
        watch_treatment(v->window, v);
      } else {
        g_signal_connect(v->window, "realize", G_CALLBACK(&LinuxShell::watch_treatment), v);
      }
    }
    return {};
  }

  Result<OverlayTreatment> overlay_treatment(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GdkWindow* gw = x11_window(*v);
    if (!gw) return fail("Overlay unavailable");
    return read_treatment(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw));
  }

  Status unsettle_overlay(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GdkWindow* gw = x11_window(*v);
    if (!gw) return fail("Overlay unavailable");
    Display* dpy = GDK_WINDOW_XDISPLAY(gw);
    const Window xid = GDK_WINDOW_XID(gw);
    set_decorations(dpy, xid, true);
    set_input_hint(dpy, xid, true);
    XSetWindowBorderWidth(dpy, xid, 1);
    XSync(dpy, False);
    if (!v->guarded) return {};
    // The change notices are still queued behind this call: the guard runs
    // now, then the window manager gets a moment to drop the frame again (a
    // busy machine's window manager may take seconds; the wait ends once the
    // treatment is back).
    guard_treatment(*v);
    // A manager that read the frame request before the guard took it back
    // frames the window a moment later: the treatment is read once the
    // manager has got past the requests.
    await_window_manager(dpy, xid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!settled(read_treatment(dpy, xid)) && std::chrono::steady_clock::now() < deadline) {
      g_usleep(5000);
    }
    return {};
  }

  Status click_window(std::string_view label, std::int32_t x, std::int32_t y) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GdkWindow* gw = x11_window(*v);
    if (!gw) return fail("Overlay unavailable");
    Display* dpy = GDK_WINDOW_XDISPLAY(gw);
    const Window root = DefaultRootWindow(dpy);
    Window root_out = 0, child = 0;
    int px = 0, py = 0, wx = 0, wy = 0, ox = 0, oy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, root, &root_out, &child, &px, &py, &wx, &wy, &mask) ||
        !XTranslateCoordinates(dpy, GDK_WINDOW_XID(gw), root, 0, 0, &ox, &oy, &child)) {
      return fail("pointer unavailable");
    }
    const Window before = active_toplevel(dpy);
    XTestFakeMotionEvent(dpy, -1, ox + x, oy + y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XTestFakeMotionEvent(dpy, -1, px, py, CurrentTime);
    XSync(dpy, False);
    // A window manager that activates on click does so shortly after.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (active_toplevel(dpy) == before && std::chrono::steady_clock::now() < deadline) g_usleep(5000);
    return {};
  }

  std::uint64_t active_window() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
    return static_cast<std::uint64_t>(active_toplevel(GDK_DISPLAY_XDISPLAY(display)));
  }

  Result<DisplayInfo> display_info(std::string_view label, bool allow_pinned) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GdkDisplay* display = gtk_widget_get_display(v->window);
    GdkMonitor* monitor = nullptr;
    if (allow_pinned && pinned_.load()) {
      monitor = gdk_display_get_monitor_at_point(display, pinned_x_.load(), pinned_y_.load());
    }
    if (!monitor) {
      if (!gtk_widget_get_realized(v->window)) gtk_widget_realize(v->window);
      GdkWindow* gw = gtk_widget_get_window(v->window);
      if (gw) monitor = gdk_display_get_monitor_at_window(display, gw);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return fail("Display unavailable");
    GdkRectangle wa;
    gdk_monitor_get_workarea(monitor, &wa);
    int s = gdk_monitor_get_scale_factor(monitor);
    if (s < 1) s = 1;
    scale_ = s;
    return DisplayInfo{wa.x * s, wa.y * s, (wa.x + wa.width) * s, (wa.y + wa.height) * s, static_cast<double>(s)};
  }

  Result<WindowRect> window_rect(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(v->window), &w, &h);
    WindowRect rect{x * scale_, y * scale_, w * scale_, h * scale_};
    // The toolkit's size lags behind the server until its configure event
    // is handled: a realized window's size comes from the server.
    if (GdkWindow* gw = x11_window(*v)) {
      Window root = 0;
      int gx = 0, gy = 0;
      unsigned int gwidth = 0, gheight = 0, border = 0, depth = 0;
      if (XGetGeometry(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &root, &gx, &gy, &gwidth, &gheight, &border,
                       &depth)) {
        rect.width = static_cast<std::int32_t>(gwidth);
        rect.height = static_cast<std::int32_t>(gheight);
      }
    }
    return rect;
  }

  Status place_window(std::string_view label, WindowRect r) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GtkWindow* w = GTK_WINDOW(v->window);
    int s = scale_ < 1 ? 1 : scale_;
    gtk_widget_set_size_request(GTK_WIDGET(v->web), r.width / s, r.height / s);
    if (v->fixed_size) hold_size(w, r.width / s, r.height / s);
    // A fixed-size window never shrinks below its default size.
    gtk_window_set_default_size(w, r.width / s, r.height / s);
    gtk_window_resize(w, r.width / s, r.height / s);
    gtk_window_move(w, r.x / s, r.y / s);
    gtk_window_set_keep_above(w, TRUE);
    // The toolkit applies its own request on its next layout pass; a
    // realized window is configured at once, so a read after this call sees
    // the new rectangle once the window manager has granted it.
    if (GdkWindow* gw = x11_window(*v)) {
      if (v->fixed_size) {
        // The window manager learns the new bounds before the new size, or
        // it keeps the old size.
        GdkGeometry bounds = size_bounds(r.width / s, r.height / s);
        gdk_window_set_geometry_hints(gw, &bounds, kSizeHints);
      }
      gdk_window_move_resize(gw, r.x / s, r.y / s, r.width / s, r.height / s);
      await_rect(label, [&](const WindowRect& now) { return now == r; });
    }
    return {};
  }

  Status show_without_activation(std::string_view label) override {
    View* v = find(label);
    if (!v) return no_window(label);
    gtk_window_set_focus_on_map(GTK_WINDOW(v->window), FALSE);
    gtk_widget_show(v->window);
    return {};
  }

  bool await_on_screen(std::string_view label, std::chrono::milliseconds limit) override {
    View* v = find(label);
    if (!v) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      gdk_display_sync(gdk_display_get_default());
      // With a window manager the window is viewable once its frame is
      // mapped, that is once the manager has taken it on.
      if (GdkWindow* gw = x11_window(*v)) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &attrs) &&
            attrs.map_state == IsViewable) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      g_usleep(5000);
    }
  }

  Status move_window(std::string_view label, std::int32_t x, std::int32_t y) override {
    View* v = find(label);
    if (!v) return no_window(label);
    GdkWindow* gw = gtk_widget_get_window(v->window);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return fail("window not realized");
    // A plain configure request: no raise, no focus, size untouched.
    Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XMoveWindow(dpy, GDK_WINDOW_XID(gw), x, y);
    XFlush(dpy);
    await_rect(label, [&](const WindowRect& now) { return now.x == x && now.y == y; });
    return {};
  }

  Result<PointerState> pointer_state() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return fail("no X display");
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    Window root = DefaultRootWindow(dpy);
    Window root_out = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(dpy, root, &root_out, &child, &rx, &ry, &wx, &wy, &mask)) {
      return fail("pointer on another screen");
    }
    return PointerState{rx, ry, (mask & Button1Mask) != 0};
  }

  std::uint64_t native_handle(std::string_view label) const override {
    View* v = find(label);
    if (!v) return 0;
    GdkWindow* gw = gtk_widget_get_window(v->window);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
    return static_cast<std::uint64_t>(GDK_WINDOW_XID(gw));
  }

  bool has_tray(std::string_view id) const override { return indicator_ != nullptr && tray_id_ == id; }

  void pin_display_of_focused_window(bool pin) override {
    if (!pin) {
      pinned_ = false;
      return;
    }
    Display* dpy = open_x_display();
    if (!dpy) {
      pinned_ = false;
      return;
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    bool ok = false;
    if (focus > PointerRoot) {
      XWindowAttributes attrs;
      Window child = 0;
      int rx = 0, ry = 0;
      if (XGetWindowAttributes(dpy, focus, &attrs) &&
          XTranslateCoordinates(dpy, focus, DefaultRootWindow(dpy), attrs.width / 2, attrs.height / 2, &rx, &ry,
                                &child)) {
        pinned_x_ = rx;
        pinned_y_ = ry;
        ok = true;
      }
    }
    XCloseDisplay(dpy);
    pinned_ = ok;
  }

  // _NET_WM_PID of the focused window or of its nearest ancestor that has one.
  std::optional<std::int64_t> focused_window_pid() override {
    Display* dpy = open_x_display();
    if (!dpy) return std::nullopt;
    Window window = 0;
    int revert = 0;
    XGetInputFocus(dpy, &window, &revert);
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
    std::optional<std::int64_t> pid;
    while (pid_atom != 0 && window > PointerRoot && !pid) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
              Success &&
          data && type == XA_CARDINAL && format == 32 && count == 1) {
        pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data));
      }
      if (data) XFree(data);
      if (pid) break;
      Window root = 0, parent = 0;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(dpy, window, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      window = parent;
    }
    XCloseDisplay(dpy);
    return pid;
  }

  // ---- tray ----

  Status create_tray(const TrayConfig& config, std::function<void(const std::string&)> on_item) override {
    // The tray item reaches the tray host over the session bus. Connect to
    // it first and keep the shared connection: without a bus there is no
    // tray (the caller carries on without one), and with the connection in
    // place the indicator's own bus look-up completes before its watch of the
    // tray host can answer (in the other order the item never registers).
    if (!session_bus_) {
      GError* error = nullptr;
      session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!session_bus_) {
        std::string message = error && error->message ? error->message : "no session bus";
        g_clear_error(&error);
        return fail("tray unavailable: " + message);
      }
    }
    tray_handler_ = std::move(on_item);
    std::string icon_name = "audio-input-microphone";
    std::string theme_path;
    if (config.with_icon && icon_ && !runtime_.empty()) {
      auto file = runtime_ / (config.id + ".png");
      GError* err = nullptr;
      if (gdk_pixbuf_save(icon_, file.c_str(), "png", &err, nullptr)) {
        icon_name = config.id;
        theme_path = runtime_.string();
      } else if (err) {
        g_error_free(err);
      }
    }
    // Without a tray host the indicator falls back to a status icon and
    // looks for its icon folder in the default icon theme's search path,
    // reading past the end of that list when the folder is missing. With the
    // folder already listed the search ends where it is found.
    if (!theme_path.empty()) add_icon_search_path(theme_path);
    indicator_ =
        theme_path.empty()
            ? app_indicator_new(config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
            : app_indicator_new_with_path(config.id.c_str(), icon_name.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path.c_str());
    if (!indicator_) return fail("tray icon could not be created");
    tray_id_ = config.id;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : config.items) {
      GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
      auto* id = new std::string(item.id);
      g_object_set_data_full(G_OBJECT(mi), "kiv-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
      g_signal_connect(mi, "activate", G_CALLBACK(&LinuxShell::on_tray_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
      gtk_widget_show(mi);
    }
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_title(indicator_, config.tooltip.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void exit(int code) override {
    exit_code_ = code;
    exit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  // ---- any thread ----

  Status post(std::function<void()> action) override {
    if (!queue_.push(std::move(action))) return fail(std::string(kEventLoopClosed));
    std::lock_guard lock(source_mutex_);
    if (!drain_source_) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &LinuxShell::drain, this, nullptr);
    return {};
  }

  Status emit(std::string_view event, const json::Value& payload) override {
    std::string script = fmt::format("window.__KIV_DELIVER__&&window.__KIV_DELIVER__({},{});",
                                     json::write(json::Value(std::string(event))), json::write(payload));
    return post([this, script = std::move(script)] {
      for (auto& v : views_) {
        if (!v->web) continue;
        webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

 private:
  View* find(std::string_view label) const {
    for (auto& v : views_) {
      if (v->window && v->label == label) return v.get();
    }
    return nullptr;
  }

  static constexpr auto kSizeHints = static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE);

  // Equal lower and upper size bounds: a fixed size.
  static GdkGeometry size_bounds(int width, int height) {
    GdkGeometry bounds{};
    bounds.min_width = bounds.max_width = width;
    bounds.min_height = bounds.max_height = height;
    return bounds;
  }

  static void hold_size(GtkWindow* w, int width, int height) {
    GdkGeometry bounds = size_bounds(width, height);
    gtk_window_set_geometry_hints(w, nullptr, &bounds, kSizeHints);
  }

  static GdkWindow* x11_window(const View& v) {
    GdkWindow* gw = gtk_widget_get_realized(v.window) ? gtk_widget_get_window(v.window) : nullptr;
    return gw && GDK_IS_X11_WINDOW(gw) ? gw : nullptr;
  }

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

  static void set_decorations(Display* dpy, Window w, bool decorated) {
    const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    long hints[kMotifFields] = {kMotifDecorationsFlag, 0, decorated ? 1 : 0, 0, 0};
    XChangeProperty(dpy, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), kMotifFields);
  }

  static void set_input_hint(Display* dpy, Window w, bool input) {
    XWMHints* hints = XGetWMHints(dpy, w);
    XWMHints fresh{};
    XWMHints* h = hints ? hints : &fresh;
    h->flags |= InputHint;
    h->input = input ? True : False;
    XSetWMHints(dpy, w, h);
    if (hints) XFree(hints);
  }

  // Waits (up to 5 s) until the window manager has handled every request
  // made on the window so far. A manager answers each configure request of a
  // window it manages with a configure notice once it gets to it (ICCCM
  // 4.1.5); the request asks for no edge, which the overlay wants anyway.
  // Without a manager there is nothing to wait for.
  static void await_window_manager(Display* dpy, Window xid) {
    if (!has_property(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK")) return;
    Display* own = open_x_display();
    if (!own) return;
    XSelectInput(own, xid, StructureNotifyMask);
    XWindowChanges no_edge{};
    no_edge.border_width = 0;
    XConfigureWindow(own, xid, CWBorderWidth, &no_edge);
    XFlush(own);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
      while (!answered && XPending(own) > 0) {
        XEvent e;
        XNextEvent(own, &e);
        answered = e.type == ConfigureNotify && e.xconfigure.window == xid;
      }
      if (!answered) g_usleep(2000);
    }
    XCloseDisplay(own);
  }

  // The overlay's guard: whatever asked for a frame, the input focus or an
  // edge on the voice bar, the bar takes its own treatment back.
  static void guard_treatment(View& v) {
    GdkWindow* gw = x11_window(v);
    if (!gw || !v.guarded) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(gw);
    const Window xid = GDK_WINDOW_XID(gw);
    const OverlayTreatment now = read_treatment(dpy, xid);
    if (now.decorated) set_decorations(dpy, xid, false);
    if (now.takes_input) set_input_hint(dpy, xid, false);
    if (now.border_width != 0) XSetWindowBorderWidth(dpy, xid, 0);
    if (now.decorated || now.takes_input || now.border_width != 0) XSync(dpy, False);
  }

  static GdkFilterReturn on_overlay_xevent(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    const auto* e = static_cast<XEvent*>(native);
    bool touched = false;
    if (e->type == PropertyNotify) {
      Display* dpy = e->xproperty.display;
      touched = e->xproperty.atom == XA_WM_HINTS || e->xproperty.atom == XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    } else if (e->type == ConfigureNotify) {
      touched = e->xconfigure.border_width != 0;
    }
    if (touched && v->window) guard_treatment(*v);
    return GDK_FILTER_CONTINUE;
  }

  static void watch_treatment(GtkWidget* widget, gpointer data) {
    GdkWindow* gw = gtk_widget_get_window(widget);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    gdk_window_set_events(
        gw, static_cast<GdkEventMask>(gdk_window_get_events(gw) | GDK_PROPERTY_CHANGE_MASK | GDK_STRUCTURE_MASK));
    gdk_window_add_filter(gw, &LinuxShell::on_overlay_xevent, data);
    guard_treatment(*static_cast<View*>(data));
  }

  static std::unexpected<std::string> no_window(std::string_view label) {
    return fail(fmt::format("window {} not found", label));
  }

  static gboolean on_terminate(gpointer data) {
    static_cast<LinuxShell*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<LinuxShell*>(data);
    {
      std::lock_guard lock(self->source_mutex_);
      self->drain_source_ = 0;
    }
    self->queue_.drain();
    return G_SOURCE_REMOVE;
  }

  // Serves kiv://localhost/<path> from the embedded assets.
  static void serve(WebKitURISchemeRequest* request, gpointer) {
    LinuxShell* self = serving_;
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!self || !uri.starts_with(self->page_prefix_)) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    std::string_view rest = uri.substr(self->page_prefix_.size() - 1);  // keeps the leading "/"
    rest = rest.substr(0, rest.find_first_of("?#"));
    Result<PageAsset> page = self->setup_.serve_page ? self->setup_.serve_page(rest) : fail("no pages");
    if (!page) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "%s", page.error().c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* body = g_bytes_new(page->bytes.data(), page->bytes.size());
    GInputStream* in = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, static_cast<gint64>(page->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", page->media_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", self->setup_.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(in);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* v = static_cast<View*>(data);
    LinuxShell* self = v->shell;
    JSCContext* ctx = jsc_value_get_context(message);
    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto answer = [self, reply, ctx](Result<json::Value> r) {
      std::string text = envelope(r);
      auto deliver = [reply, ctx, text] {
        JSCValue* value = jsc_value_new_string(ctx, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      };
      if (self->on_main_thread()) {
        deliver();
      } else {
        (void)self->post(deliver);
      }
    };

    std::string name;
    json::Value args = json::Value::object();
    if (!jsc_value_is_string(message)) {
      answer(fail("invalid call"));
      return TRUE;
    }
    char* raw = jsc_value_to_string(message);
    auto parsed = json::parse(raw ? raw : "");
    g_free(raw);
    if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
      answer(fail("invalid call"));
      return TRUE;
    }
    name = (*parsed)["name"].get<std::string>();
    if (parsed->contains("args")) args = (*parsed)["args"];

    PageOrigin origin = self->is_own_page(webkit_web_view_get_uri(v->web)) ? PageOrigin::local : PageOrigin::remote;
    const CallRoute route =
        self->setup_.route_call ? self->setup_.route_call(name, v->label, origin) : CallRoute::refused;
    switch (route) {
      case CallRoute::refused:
        answer(fail(self->setup_.refusal_text ? self->setup_.refusal_text(name)
                                              : fmt::format("Command {} refused", name)));
        return TRUE;
      case CallRoute::shell_command: answer(self->shell_command(*v, name, args)); return TRUE;
      case CallRoute::own_command: break;
    }
    Invocation call{name, std::move(args), v->label, Reply(name, answer)};
    bool handled = self->hooks_.invoke && self->hooks_.invoke(std::move(call));
    // A call that was not handled comes back unanswered: the shell answers it.
    if (!handled) call.reply.answer(fail(fmt::format("Command {} not found", name)));
    return TRUE;
  }

  // The built-in commands of ports::kServedShellCommands, each one here; the
  // pages use the event subscription only.
  Result<json::Value> shell_command(View& v, const std::string& name, const json::Value& args) {
    if (name == "plugin:event|listen" || name == "plugin:event|unlisten") return json::Value();
    if (name == "plugin:event|emit" || name == "plugin:event|emit_to") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        return fail("invalid args `event` for command `emit`: missing or not a string");
      }
      json::Value payload = args.contains("payload") ? args["payload"] : json::Value();
      if (auto s = emit(args["event"].get<std::string>(), payload); !s) return fail(s.error());
      return json::Value();
    }
    if (name == "plugin:window|title") {
      auto t = title(v.label);
      if (!t) return fail(t.error());
      return json::Value(*t);
    }
    if (name == "plugin:window|is_visible") return json::Value(is_visible(v.label));
    if (name == "plugin:app|name") return json::Value(setup_.product_name);
    return fail(fmt::format("Command {} not supported", name));
  }

  // ---- page loads ----
  // A load is watched from its request to its end: every load event starts
  // the wait again. A load that makes no progress for the setup's patience is
  // made again; when no view's page made progress meanwhile, the view's web
  // process is ended first (a stuck one holds the next load too). A load that
  // failed is made again after the same wait, and a web process that ended
  // loads its views' pages again. Each further attempt before the page
  // finishes waits twice as long, so a page that cannot load is tried ever
  // more rarely.

  void load_page(View& v) {
    v.cut = View::Cut::none;
    webkit_web_view_load_uri(v.web, v.url.c_str());
    watch_load(v);
  }

  std::chrono::milliseconds patience(const View& v) const {
    return setup_.page_patience * (1u << std::min(v.attempts, 4u));
  }

  void watch_load(View& v) {
    stop_watch(v);
    const auto wait = std::max<std::int64_t>(patience(v).count(), 1);
    v.watch =
        g_timeout_add(static_cast<guint>(std::min<std::int64_t>(wait, G_MAXUINT)), &LinuxShell::on_no_progress, &v);
  }

  static void stop_watch(View& v) {
    if (v.watch) g_source_remove(v.watch);
    v.watch = 0;
  }

  void trouble(const View& v, const std::string& what) {
    if (hooks_.page_trouble) hooks_.page_trouble(v.label, what);
  }

  static std::string seconds_text(std::chrono::milliseconds ms) {
    return ms.count() % 1000 == 0 ? fmt::format("{} s", ms.count() / 1000) : fmt::format("{} ms", ms.count());
  }

  static gboolean on_no_progress(gpointer data) {
    auto* v = static_cast<View*>(data);
    LinuxShell* self = v->shell;
    v->watch = 0;
    if (!v->web) return G_SOURCE_REMOVE;
    const std::chrono::milliseconds waited_for = self->patience(*v);
    const std::string waited = seconds_text(waited_for);
    ++v->attempts;
    if (v->cut == View::Cut::failed) {
      self->trouble(*v, fmt::format("the failed load is {} old, loading the page again", waited));
      self->load_page(*v);
      return G_SOURCE_REMOVE;
    }
    // Web processes that load another view's page are only slow, and ending
    // this view's process (shared with that view or not) could cost it its
    // load too.
    if (std::chrono::steady_clock::now() - self->last_progress_ < waited_for) {
      self->trouble(*v, fmt::format("no load progress for {}, loading the page again", waited));
      self->load_page(*v);
      return G_SOURCE_REMOVE;
    }
    self->trouble(*v,
                  fmt::format("no load progress for {}, ending its web process and loading the page again", waited));
    // Views sharing the process hear that it ended and load their pages
    // again; this one loads its own page right after.
    v->ending_process = true;
    webkit_web_view_terminate_web_process(v->web);
    v->ending_process = false;
    self->load_page(*v);
    return G_SOURCE_REMOVE;
  }

  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->ending_process || !v->web) return;
    LinuxShell* self = v->shell;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    // A process the shell ended for another view's sake loads again at once.
    if (v->attempts == 0 || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      ++v->attempts;
      self->trouble(*v, fmt::format("web process {}, loading the page again", why));
      self->load_page(*v);
      return;
    }
    // Again before the page came back: the next attempt waits.
    self->trouble(*v,
                  fmt::format("web process {}, loading the page again in {}", why, seconds_text(self->patience(*v))));
    v->cut = View::Cut::failed;
    self->watch_load(*v);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* v = static_cast<View*>(data);
    // A load that another one replaced, or that the policy stopped, is no
    // failure of the page.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
      v->cut = View::Cut::replaced;
      return FALSE;
    }
    v->cut = View::Cut::failed;
    v->shell->trouble(*v, fmt::format("load of {} failed: {}", uri ? uri : "", error ? error->message : ""));
    return FALSE;
  }

  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* v = static_cast<View*>(data);
    // The end of a load that failed or was replaced (by the shell's own next
    // attempt, too) is no progress.
    if (event != WEBKIT_LOAD_FINISHED || v->cut == View::Cut::none) {
      v->shell->last_progress_ = std::chrono::steady_clock::now();
    }
    if (event != WEBKIT_LOAD_FINISHED || v->cut == View::Cut::failed) {
      // Progress; or a failed load, tried again once the wait is over.
      v->shell->watch_load(*v);
    } else if (v->cut == View::Cut::replaced) {
      // The load that replaced this one is still watched.
      v->cut = View::Cut::none;
    } else {
      stop_watch(*v);
      v->attempts = 0;
    }
    if (!v->shell->hooks_.page_load) return;
    if (event == WEBKIT_LOAD_STARTED) v->shell->hooks_.page_load(v->label, PageLoadEvent::started);
    if (event == WEBKIT_LOAD_FINISHED) v->shell->hooks_.page_load(v->label, PageLoadEvent::finished);
  }

  // Only the application's own pages may be shown; no new windows.
  bool is_own_page(const char* uri) const { return uri && std::string_view(uri).starts_with(page_prefix_); }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer data) {
    auto* v = static_cast<View*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (!v->shell->is_own_page(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->shell->hooks_.window_event && v->shell->hooks_.window_event(v->label, WindowEvent::close_requested)) {
      return TRUE;
    }
    return FALSE;
  }

  // A window whose close was not prevented is gone: forget its widgets.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* v = static_cast<View*>(data);
    stop_watch(*v);
    v->window = nullptr;
    v->web = nullptr;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->shell->hooks_.window_event) v->shell->hooks_.window_event(v->label, WindowEvent::focus_gained);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (v->shell->hooks_.window_event) v->shell->hooks_.window_event(v->label, WindowEvent::focus_lost);
    return FALSE;
  }

  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<LinuxShell*>(data);
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "kiv-id"));
    if (id && self->tray_handler_) self->tray_handler_(*id);
  }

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
  GdkPixbuf* icon_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* session_bus_ = nullptr;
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

}  // namespace

std::string_view bridge_script() { return kBridge; }

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellSetup setup, ShellHooks hooks,
                                                   std::filesystem::path runtime_folder) {
  auto shell = std::make_unique<LinuxShell>(std::move(setup), std::move(hooks), std::move(runtime_folder));
  if (auto s = shell->init(); !s) return fail(s.error());
  return std::unique_ptr<GtkShell>(std::move(shell));
}

}  // namespace kiv::ports
