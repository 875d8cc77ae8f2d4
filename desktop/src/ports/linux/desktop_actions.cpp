/*
 * Puts text on the clipboard and asks the desktop's file manager to show a file. GTK's clipboard
 * is touched only inside a task for the main thread, while the file manager is reached over the
 * session bus from the calling thread. That request is sent without waiting, so whether anyone can
 * serve it is checked beforehand.
 */
#include "ports/linux/desktop_actions.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "ports/linux/handles.hpp"
#include "ports/platform_adapter.hpp"

#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

namespace kiv::ports {

namespace {

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr std::string_view kRevealFailed = "Could not reveal application";

// Whether the bus has the name now or can start it.
bool bus_serves(GDBusConnection* bus, const char* name) {
  {
    // Each of the two questions blocks for up to a second. A failure or a no here is not final,
    // since a service that is not running may still be one the bus can start.
    GVariantPtr owned(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
    if (owned) {
      gboolean has = FALSE;
      g_variant_get(owned.get(), "(b)", &has);
      if (has) return true;
    }
  }
  GVariantPtr names(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  GVariantIter* raw = nullptr;
  g_variant_get(names.get(), "(as)", &raw);
  GVariantIterPtr iter(raw);
  const char* each = nullptr;
  // The names are borrowed from the reply, so the loop has none to free and names must stay alive
  // until it ends.
  while (g_variant_iter_loop(iter.get(), "&s", &each)) {
    if (g_strcmp0(each, name) == 0) found = true;
  }
  return found;
}

}  // namespace

Result<json::Value> clipboard_only_action(Shell& shell, const json::Value& request) {
  // The tests run from left to right, so text is looked up only once the request is known to be an
  // object that has it.
  if (!request.is_object() || request.value("action", "") != "copy" || !request.contains("text") ||
      !request["text"].is_string()) {
    return fail(std::string(kUnsupportedPlatformAction));
  }
  std::string text = request["text"].get<std::string>();
  auto copied = run_on_main_status(shell, [&text]() -> Status {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("clipboard unavailable");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Lets a clipboard manager keep the text after the program ends.
    gtk_clipboard_store(clipboard);
    return {};
  });
  if (!copied) return fail(copied.error());
  return json::Value::object();
}

Status reveal_in_file_manager(std::string_view path) {
  GErrorPtr error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
  if (!bus) return fail(std::string(kRevealFailed));
  std::string file(path);
  // GLib makes no URI from a relative path, which therefore ends in the same failure as a missing
  // service.
  GCharPtr uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  if (!uri || !bus_serves(bus.get(), kFileManager)) return fail(std::string(kRevealFailed));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  uri.reset();
  // With no callback the reply is dropped: success means the request was handed over, not that a
  // window has opened.
  g_dbus_connection_call(bus.get(), kFileManager, "/org/freedesktop/FileManager1", kFileManager, "ShowItems",
                         g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                         nullptr);
  return {};
}

}  // namespace kiv::ports
