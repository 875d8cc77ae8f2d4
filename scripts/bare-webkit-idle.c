/* The idle reference: a bare two-window WebKitGTK program drawn as the
 * program draws (the second view shares the first one's web process, no
 * GPU), each window loading a small page and then hidden, as the program's
 * main window and voice bar are at rest with only the tray showing.
 * scripts/bench-idle.sh builds and runs it.
 *   bare-webkit-idle */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* kPage = "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
                           "<body><p>At rest.</p></body></html>";

static GtkWidget* window_with_view(WebKitWebView* related, WebKitWebView** view_out) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w), 400, 300);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, NULL));
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_widget_show_all(w);
  *view_out = view;
  return w;
}

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  (void)view;
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_hide(GTK_WIDGET(window));
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebView* first = NULL;
  WebKitWebView* second = NULL;
  GtkWidget* main_window = window_with_view(NULL, &first);
  GtkWidget* bar = window_with_view(first, &second);
  g_signal_connect(first, "load-changed", G_CALLBACK(loaded), main_window);
  g_signal_connect(second, "load-changed", G_CALLBACK(loaded), bar);
  gtk_main();
  return 0;
}
