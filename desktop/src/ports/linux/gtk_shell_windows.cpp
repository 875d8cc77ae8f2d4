#include "ports/linux/gtk_shell_parts.hpp"

namespace kiv::ports::gtk_shell_parts {

namespace {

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
    XMemory<Window> children;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &r, &parent, out(children), &n)) return 0;
    if (parent == r) return w;
    w = parent;
  }
  return 0;
}

// The settings a view is built with, all given before the view exists. A
// view made while the shared web process runs, its drawing policy changed
// after it was made, crashes that process under the DMABUF renderer at
// once, and every page of the program with it.
WebKitSettings* page_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are small and mostly still: drawn without the GPU, the shared
  // web process holds no GL context (a third less of its memory, measured
  // under software GL) and start-up and the bar's drawing cost the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

}  // namespace

Status LinuxShell::create_window(const WindowConfig& c) {
  if (find(c.label)) return fail(fmt::format("a window labelled {} already exists", c.label));
  auto v = std::make_unique<View>();
  v->shell = this;
  v->label = c.label;
  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  v->content = content.get();  // the view holds it once made
  const Owned<WebKitUserScript, webkit_user_script_unref> script(
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(v->content, script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content, "kiv", nullptr);
  g_signal_connect(v->content, "script-message-with-reply-received::kiv", G_CALLBACK(&LinuxShell::on_message), v.get());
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
  const GObjectPtr<WebKitSettings> settings(page_settings());  // the view holds them once made
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                        v->content, "settings", settings.get(), nullptr));

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(v->window);
  gtk_window_set_title(w, c.title.c_str());
  int width = static_cast<int>(c.width);
  int height = static_cast<int>(c.height);
  v->min_width = static_cast<int>(c.min_width.value_or(0));
  v->min_height = static_cast<int>(c.min_height.value_or(0));
  if (c.resizable) {
    // The first size and the lower bound fit the work area of the screen:
    // on a screen smaller than the window's minimum the window opens as
    // large as the screen holds. Once shown, its frame is fitted as well.
    if (auto area = work_area(*v)) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
      v->min_width = std::min(v->min_width, area->width);
      v->min_height = std::min(v->min_height, area->height);
    }
    g_signal_connect(v->window, "map-event", G_CALLBACK(&LinuxShell::on_first_map), v.get());
  }
  gtk_window_set_default_size(w, width, height);
  if (v->min_width || v->min_height) set_min_size(w, v->min_width, v->min_height);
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
    v->transparent = true;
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

Status LinuxShell::set_title(std::string_view label, std::string_view title) {
  View* v = find(label);
  if (!v) return no_window(label);
  gtk_window_set_title(GTK_WINDOW(v->window), std::string(title).c_str());
  return {};
}

Result<std::string> LinuxShell::title(std::string_view label) const {
  View* v = find(label);
  if (!v) return no_window(label);
  const char* t = gtk_window_get_title(GTK_WINDOW(v->window));
  return std::string(t ? t : "");
}

Status LinuxShell::show_window(std::string_view label) {
  View* v = find(label);
  if (!v) return no_window(label);
  gtk_widget_show(v->window);
  return {};
}

Status LinuxShell::focus_window(std::string_view label) {
  View* v = find(label);
  if (!v) return no_window(label);
  gtk_window_set_focus_on_map(GTK_WINDOW(v->window), TRUE);
  gtk_window_present_with_time(GTK_WINDOW(v->window), GDK_CURRENT_TIME);
  return {};
}

Status LinuxShell::hide_window(std::string_view label) {
  View* v = find(label);
  if (!v) return no_window(label);
  gtk_widget_hide(v->window);
  return {};
}

bool LinuxShell::is_visible(std::string_view label) const {
  View* v = find(label);
  return v && gtk_widget_get_visible(v->window);
}

Status LinuxShell::evaluate_script(std::string_view label, std::string script) {
  View* v = find(label);
  if (!v) return no_window(label);
  webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

Status LinuxShell::click_window(std::string_view label, std::int32_t x, std::int32_t y) {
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

std::uint64_t LinuxShell::active_window() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
  return static_cast<std::uint64_t>(active_toplevel(GDK_DISPLAY_XDISPLAY(display)));
}

Result<DisplayInfo> LinuxShell::display_info(std::string_view label, bool allow_pinned) {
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

std::vector<DisplayInfo> LinuxShell::displays() {
  std::vector<DisplayInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    GdkRectangle wa;
    gdk_monitor_get_workarea(monitor, &wa);
    int s = gdk_monitor_get_scale_factor(monitor);
    if (s < 1) s = 1;
    out.push_back(
        DisplayInfo{wa.x * s, wa.y * s, (wa.x + wa.width) * s, (wa.y + wa.height) * s, static_cast<double>(s)});
  }
  return out;
}

Result<WindowRect> LinuxShell::window_rect(std::string_view label) {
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

Status LinuxShell::place_window(std::string_view label, WindowRect r) {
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

Status LinuxShell::show_without_activation(std::string_view label) {
  View* v = find(label);
  if (!v) return no_window(label);
  gtk_window_set_focus_on_map(GTK_WINDOW(v->window), FALSE);
  gtk_widget_show(v->window);
  return {};
}

bool LinuxShell::await_on_screen(std::string_view label, std::chrono::milliseconds limit) {
  View* v = find(label);
  if (!v) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    gdk_display_sync(gdk_display_get_default());
    // With a window manager the window is viewable once its frame is
    // mapped, that is once the manager has taken it on.
    if (GdkWindow* gw = x11_window(*v)) {
      XWindowAttributes attrs;
      if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &attrs) && attrs.map_state == IsViewable) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_usleep(5000);
  }
}

Status LinuxShell::move_window(std::string_view label, std::int32_t x, std::int32_t y) {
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

Result<PointerState> LinuxShell::pointer_state() {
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

Status LinuxShell::show_notice(std::string_view title, std::string_view text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(&LinuxShell::on_notice_response), nullptr);
  gtk_widget_show(dialog);
  return {};
}

void LinuxShell::on_notice_response(GtkDialog* dialog, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(dialog)); }

std::uint64_t LinuxShell::native_handle(std::string_view label) const {
  View* v = find(label);
  if (!v) return 0;
  GdkWindow* gw = gtk_widget_get_window(v->window);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return static_cast<std::uint64_t>(GDK_WINDOW_XID(gw));
}

void LinuxShell::pin_display_of_focused_window(bool pin) {
  if (!pin) {
    pinned_ = false;
    return;
  }
  const Owned<Display, XCloseDisplay> display(open_x_display());
  Display* dpy = display.get();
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
  pinned_ = ok;
}

// _NET_WM_PID of the focused window or of its nearest ancestor that has one.
std::optional<std::int64_t> LinuxShell::focused_window_pid() {
  const Owned<Display, XCloseDisplay> display(open_x_display());
  Display* dpy = display.get();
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
    XMemory<unsigned char> data;
    const int got =
        XGetWindowProperty(dpy, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, out(data));
    if (got == Success && data && type == XA_CARDINAL && format == 32 && count == 1) {
      pid = static_cast<std::int64_t>(*reinterpret_cast<unsigned long*>(data.get()));
    }
    if (pid) break;
    Window root = 0, parent = 0;
    XMemory<Window> children;
    unsigned int n = 0;
    if (!XQueryTree(dpy, window, &root, &parent, out(children), &n)) break;
    if (parent == root) break;
    window = parent;
  }
  return pid;
}

// Equal lower and upper size bounds: a fixed size.
GdkGeometry LinuxShell::size_bounds(int width, int height) {
  GdkGeometry bounds{};
  bounds.min_width = bounds.max_width = width;
  bounds.min_height = bounds.max_height = height;
  return bounds;
}

void LinuxShell::hold_size(GtkWindow* w, int width, int height) {
  GdkGeometry bounds = size_bounds(width, height);
  gtk_window_set_geometry_hints(w, nullptr, &bounds, kSizeHints);
}

void LinuxShell::set_min_size(GtkWindow* w, int width, int height) {
  GdkGeometry g{};
  g.min_width = width;
  g.min_height = height;
  gtk_window_set_geometry_hints(w, nullptr, &g, GDK_HINT_MIN_SIZE);
}

std::optional<GdkRectangle> LinuxShell::work_area(const View& v) {
  GdkDisplay* display = gtk_widget_get_display(v.window);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* gw = x11_window(v)) monitor = gdk_display_get_monitor_at_window(display, gw);
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

gboolean LinuxShell::on_first_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->shown) fit_frame_to_work_area(*v);
  v->shown = true;
  return FALSE;
}

// The window manager's frame is known once the window is shown: a window
// whose frame reaches past the work area is made smaller by what reaches
// past, and moved into it.
void LinuxShell::fit_frame_to_work_area(View& v) {
  GdkWindow* gw = x11_window(v);
  auto area = work_area(v);
  if (!gw || !area) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gw, &frame);
  const int width = gdk_window_get_width(gw);
  const int height = gdk_window_get_height(gw);
  const int edge_x = std::max(0, frame.width - width);
  const int edge_y = std::max(0, frame.height - height);
  const int fit_width = std::min(width, area->width - edge_x);
  const int fit_height = std::min(height, area->height - edge_y);
  if (fit_width <= 0 || fit_height <= 0) return;
  GtkWindow* w = GTK_WINDOW(v.window);
  if (fit_width < width || fit_height < height) {
    v.min_width = std::min(v.min_width, fit_width);
    v.min_height = std::min(v.min_height, fit_height);
    set_min_size(w, v.min_width, v.min_height);
    gtk_window_resize(w, fit_width, fit_height);
  }
  const int x = std::clamp(frame.x, area->x, area->x + area->width - (fit_width + edge_x));
  const int y = std::clamp(frame.y, area->y, area->y + area->height - (fit_height + edge_y));
  if (x != frame.x || y != frame.y) gtk_window_move(w, x, y);
}

// Without a compositing manager the X server shows a transparent window's
// clear pixels as black: the page learns it, and draws them itself.
void LinuxShell::tell_compositing(View& v) {
  if (!v.transparent || !v.web) return;
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(v.window));
  const std::string script =
      fmt::format("document.documentElement.classList.toggle('opaque-window',{});", composited ? "false" : "true");
  webkit_web_view_evaluate_javascript(v.web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// A compositing manager started or stopped: the screen's _NET_WM_CM_Sn
// selection changed hands (the toolkit follows it through XFixes).
void LinuxShell::on_composited_changed(GdkScreen*, gpointer data) {
  for (auto& v : static_cast<LinuxShell*>(data)->views_) {
    if (v->window) tell_compositing(*v);
  }
}

GdkWindow* LinuxShell::x11_window(const View& v) {
  GdkWindow* gw = gtk_widget_get_realized(v.window) ? gtk_widget_get_window(v.window) : nullptr;
  return gw && GDK_IS_X11_WINDOW(gw) ? gw : nullptr;
}

gboolean LinuxShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->shell->hooks_.window_event && v->shell->hooks_.window_event(v->label, WindowEvent::close_requested)) {
    return TRUE;
  }
  return FALSE;
}

// A window whose close was not prevented is gone: forget its widgets.
void LinuxShell::on_destroy(GtkWidget*, gpointer data) {
  auto* v = static_cast<View*>(data);
  stop_watch(*v);
  v->window = nullptr;
  v->web = nullptr;
}

gboolean LinuxShell::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->shell->hooks_.window_event) v->shell->hooks_.window_event(v->label, WindowEvent::focus_gained);
  return FALSE;
}

gboolean LinuxShell::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->shell->hooks_.window_event) v->shell->hooks_.window_event(v->label, WindowEvent::focus_lost);
  return FALSE;
}

}  // namespace kiv::ports::gtk_shell_parts
