#include "ports/linux/gtk_shell_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"

namespace kiv::ports::gtk_shell_parts {

namespace {

// Writes the image as PNG to `file`, readable by its owner alone (0600)
// whatever the umask, also when an earlier run left the file wider.
bool save_private_png(GdkPixbuf* image, const std::filesystem::path& file) {
  GCharPtr bytes;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(image, out(bytes), &size, "png", nullptr, nullptr)) return false;
  bool saved = false;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    saved = ::fchmod(fd, 0600) == 0 && write_all(fd, std::string_view(bytes.get(), size));
    saved = ::close(fd) == 0 && saved;
  }
  return saved;
}

// Adds `folder` to the default icon theme's search path unless it is listed.
void add_icon_search_path(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  GStrvPtr paths;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, out(paths), &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = paths.get()[i] && folder == paths.get()[i];
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

Status LinuxShell::create_tray(const TrayConfig& config, std::function<void(const std::string&)> on_item) {
  // The tray item reaches the tray host over the session bus. Connect to
  // it first and keep the shared connection: without a bus there is no
  // tray (the caller carries on without one), and with the connection in
  // place the indicator's own bus look-up completes before its watch of the
  // tray host can answer (in the other order the item never registers).
  if (!session_bus_) {
    GErrorPtr error;
    session_bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
    if (!session_bus_) {
      std::string message = error && error->message ? error->message : "no session bus";
      return fail("tray unavailable: " + message);
    }
  }
  tray_handler_ = std::move(on_item);
  std::string icon_name = "audio-input-microphone";
  std::string theme_path;
  if (config.with_icon && icon_ && !runtime_.empty()) {
    if (save_private_png(icon_.get(), runtime_ / (config.id + ".png"))) {
      icon_name = config.id;
      theme_path = runtime_.string();
    }
  }
  // Without a tray host the indicator falls back to a status icon and
  // looks for its icon folder in the default icon theme's search path,
  // reading past the end of that list when the folder is missing. With the
  // folder already listed the search ends where it is found.
  if (!theme_path.empty()) add_icon_search_path(theme_path);
  indicator_.reset(
      theme_path.empty()
          ? app_indicator_new(config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        theme_path.c_str()));
  if (!indicator_) return fail("tray icon could not be created");
  tray_id_ = config.id;
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : config.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    auto* id = new std::string(item.id);
    g_object_set_data_full(G_OBJECT(mi), "kiv-id", id, [](gpointer p) { delete static_cast<std::string*>(p); });
    g_signal_connect(mi, "activate", G_CALLBACK(&LinuxShell::on_tray_item), this);
    gtk_widget_set_sensitive(mi, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
    gtk_widget_show(mi);
  }
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu));
  app_indicator_set_title(indicator_.get(), config.tooltip.c_str());
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Status LinuxShell::update_tray(const std::vector<TrayItem>& items) {
  if (!indicator_) return {};
  GtkMenu* menu = app_indicator_get_menu(indicator_.get());
  if (!menu) return {};
  // The tray host learns of each change through the menu's own notices.
  const Owned<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(menu)));
  for (GList* l = children.get(); l; l = l->next) {
    auto* mi = static_cast<GtkWidget*>(l->data);
    auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "kiv-id"));
    if (!id) continue;
    for (const auto& change : items) {
      if (change.id != *id) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(mi));
      if (!label || change.text != label) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(mi), change.text.c_str());
      }
      if (gtk_widget_get_sensitive(mi) != static_cast<gboolean>(change.enabled)) {
        gtk_widget_set_sensitive(mi, change.enabled);
      }
    }
  }
  return {};
}

void LinuxShell::on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<LinuxShell*>(data);
  auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(item), "kiv-id"));
  if (id && self->tray_handler_) self->tray_handler_(*id);
}

}  // namespace kiv::ports::gtk_shell_parts
