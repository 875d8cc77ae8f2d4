#include "ports/linux/gtk_shell_parts.hpp"

#include <sys/stat.h>

namespace kiv::ports::gtk_shell_parts {

namespace {

// The web engine keeps its website data and cache in folders named after the
// program under the user's data and cache folders, and creates them (and
// those folders when missing) by the process umask: under umask 000 open to
// every local user. They are created here first, the user's alone (0700)
// whatever the umask; an existing one is tightened. What the engine creates
// inside them is then out of other users' reach.
void keep_engine_folders_private() {
  const char* program = g_get_prgname();
  if (!program || !*program) return;
  for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
    if (!base || !*base) continue;
    const GCharPtr folder(g_build_filename(base, program, nullptr));
    // Missing parents are created 0700 as well; a failure is left to the
    // engine to meet.
    if (g_mkdir_with_parents(folder.get(), 0700) == 0) (void)::chmod(folder.get(), 0700);
  }
}

}  // namespace

std::optional<std::vector<long>> long_property(Display* dpy, Window w, const char* name, Atom type, long count) {
  const Atom atom = XInternAtom(dpy, name, True);
  if (atom == 0) return std::nullopt;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  XMemory<unsigned char> data;
  std::optional<std::vector<long>> values;
  const int got = XGetWindowProperty(dpy, w, atom, 0, count, False, type, &actual, &format, &n, &after, out(data));
  if (got == Success && data && format == 32 && actual != 0) {
    const auto* longs = reinterpret_cast<const long*>(data.get());
    values.emplace(longs, longs + n);
  }
  return values;
}

bool has_property(Display* dpy, Window w, const char* name) {
  const Atom atom = XInternAtom(dpy, name, True);
  if (atom == 0) return false;
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  XMemory<unsigned char> data;
  return XGetWindowProperty(dpy, w, atom, 0, 1, False, AnyPropertyType, &actual, &format, &n, &after, out(data)) ==
             Success &&
         actual != 0;
}

LinuxShell::~LinuxShell() {
  if (serving_ == this) serving_ = nullptr;
  queue_.close();
  {
    std::lock_guard lock(source_mutex_);
    if (drain_source_) g_source_remove(drain_source_);
    drain_source_ = 0;
  }
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
  for (auto& v : views_) {
    if (v->window) gtk_widget_destroy(v->window);
  }
}

Status LinuxShell::init() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  keep_engine_folders_private();
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect(screen, "composited-changed", G_CALLBACK(&LinuxShell::on_composited_changed), this);
  }
  const int size = setup_.icon_size;
  if (size > 0 && setup_.icon_rgba.size() == static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4) {
    icon_.reset(gdk_pixbuf_new_from_data(setup_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
                                         nullptr, nullptr));
    gtk_window_set_default_icon(icon_.get());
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

int LinuxShell::run() {
  // A termination request (log-out, service stop) ends the loop like quit.
  guint term = g_unix_signal_add(SIGTERM, &LinuxShell::on_terminate, this);
  guint intr = g_unix_signal_add(SIGINT, &LinuxShell::on_terminate, this);
  if (!exit_requested_) gtk_main();
  g_source_remove(term);
  g_source_remove(intr);
  queue_.close();
  return exit_code_;
}

void LinuxShell::exit(int code) {
  exit_code_ = code;
  exit_requested_ = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

Status LinuxShell::post(std::function<void()> action) {
  if (!queue_.push(std::move(action))) return fail(std::string(kEventLoopClosed));
  std::lock_guard lock(source_mutex_);
  if (!drain_source_) drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &LinuxShell::drain, this, nullptr);
  return {};
}

Status LinuxShell::emit(std::string_view event, const json::Value& payload) {
  std::string script = fmt::format("window.__KIV_DELIVER__&&window.__KIV_DELIVER__({},{});",
                                   json::write(json::Value(std::string(event))), json::write(payload));
  return post([this, script = std::move(script)] {
    for (auto& v : views_) {
      if (!v->web) continue;
      webkit_web_view_evaluate_javascript(v->web, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

View* LinuxShell::find(std::string_view label) const {
  for (auto& v : views_) {
    if (v->window && v->label == label) return v.get();
  }
  return nullptr;
}

std::unexpected<std::string> LinuxShell::no_window(std::string_view label) {
  return fail(fmt::format("window {} not found", label));
}

gboolean LinuxShell::on_terminate(gpointer data) {
  static_cast<LinuxShell*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

gboolean LinuxShell::drain(gpointer data) {
  auto* self = static_cast<LinuxShell*>(data);
  {
    std::lock_guard lock(self->source_mutex_);
    self->drain_source_ = 0;
  }
  self->queue_.drain();
  return G_SOURCE_REMOVE;
}

}  // namespace kiv::ports::gtk_shell_parts

namespace kiv::ports {

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellSetup setup, ShellHooks hooks,
                                                   std::filesystem::path runtime_folder) {
  auto shell =
      std::make_unique<gtk_shell_parts::LinuxShell>(std::move(setup), std::move(hooks), std::move(runtime_folder));
  if (auto s = shell->init(); !s) return fail(s.error());
  return std::unique_ptr<GtkShell>(std::move(shell));
}

}  // namespace kiv::ports
