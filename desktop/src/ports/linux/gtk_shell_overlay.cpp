#include "ports/linux/gtk_shell_parts.hpp"

namespace kiv::ports::gtk_shell_parts {

namespace {

// _MOTIF_WM_HINTS: five longs, the decorations field valid when flag 2 is set.
constexpr long kMotifDecorationsFlag = 2;
constexpr int kMotifFields = 5;

OverlayTreatment read_treatment(Display* dpy, Window w) {
  OverlayTreatment t;
  const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  auto hints = long_property(dpy, w, "_MOTIF_WM_HINTS", motif, kMotifFields);
  // Without the hint a window manager frames the window.
  t.decorated = !(hints && hints->size() >= 3 && ((*hints)[0] & kMotifDecorationsFlag) && (*hints)[2] == 0);
  const XMemory<XWMHints> wm(XGetWMHints(dpy, w));
  t.takes_input = !(wm && (wm->flags & InputHint) && !wm->input);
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

}  // namespace

Status LinuxShell::protect_overlay(std::string_view label) {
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

Result<OverlayTreatment> LinuxShell::overlay_treatment(std::string_view label) {
  View* v = find(label);
  if (!v) return no_window(label);
  GdkWindow* gw = x11_window(*v);
  if (!gw) return fail("Overlay unavailable");
  return read_treatment(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw));
}

Status LinuxShell::unsettle_overlay(std::string_view label) {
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

void LinuxShell::set_decorations(Display* dpy, Window w, bool decorated) {
  const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
  long hints[kMotifFields] = {kMotifDecorationsFlag, 0, decorated ? 1 : 0, 0, 0};
  XChangeProperty(dpy, w, motif, motif, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), kMotifFields);
}

void LinuxShell::set_input_hint(Display* dpy, Window w, bool input) {
  const XMemory<XWMHints> hints(XGetWMHints(dpy, w));
  XWMHints fresh{};
  XWMHints* h = hints ? hints.get() : &fresh;
  h->flags |= InputHint;
  h->input = input ? True : False;
  XSetWMHints(dpy, w, h);
}

// Waits (up to 5 s) until the window manager has handled every request
// made on the window so far. A manager answers each configure request of a
// window it manages with a configure notice once it gets to it (ICCCM
// 4.1.5); the request asks for no edge, which the overlay wants anyway.
// Without a manager there is nothing to wait for.
void LinuxShell::await_window_manager(Display* dpy, Window xid) {
  if (!has_property(dpy, DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK")) return;
  const Owned<Display, XCloseDisplay> connection(open_x_display());
  Display* own = connection.get();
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
}

// The overlay's guard: whatever asked for a frame, the input focus or an
// edge on the voice bar, the bar takes its own treatment back.
void LinuxShell::guard_treatment(View& v) {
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

GdkFilterReturn LinuxShell::on_overlay_xevent(GdkXEvent* native, GdkEvent*, gpointer data) {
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

void LinuxShell::watch_treatment(GtkWidget* widget, gpointer data) {
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  gdk_window_set_events(
      gw, static_cast<GdkEventMask>(gdk_window_get_events(gw) | GDK_PROPERTY_CHANGE_MASK | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(gw, &LinuxShell::on_overlay_xevent, data);
  guard_treatment(*static_cast<View*>(data));
}

}  // namespace kiv::ports::gtk_shell_parts
