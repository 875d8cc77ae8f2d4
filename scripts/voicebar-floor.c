/* The voice bar's floor: what drawing the bar costs a plain GTK window with
 * cairo. A transparent 380x74 window, not focusable, with the dark pill, its
 * label and the seven 3 px bars 3 px apart, coloured #b7d9ff.
 *   listen: new heights every 90 ms (and `extra` more times a second, as the
 *           bar takes new heights on every session event), each eased over
 *           0.08 s; the level swells as the bench's tone does.
 *   pulse:  the thinking pulse, drawn every frame: each bar scaled between 0.4
 *           and 1.4 over a second, every second and third bar 0.2 s and 0.4 s
 *           later.
 * Writes "start" to the trace file a second after the window is shown and
 * "done" `seconds` later; scripts/bench-voicebar.sh builds it and the voice
 * bar bench runs it.
 *   voicebar-floor listen|pulse <seconds> <extra per second> <trace-file> */
#include <gtk/gtk.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kBars = 7 };

static struct {
  gboolean pulse;
  int seconds;
  int extra;
  const char* trace;
  GtkWidget* area;
  gint64 started_us;
  double from[kBars], to[kBars], shown[kBars];
  gint64 step_us; /* when the current easing began */
  guint ticker;
} floor_bar;

static void note(const char* line) {
  FILE* f = fopen(floor_bar.trace, "a");
  if (!f) return;
  fprintf(f, "%s\n", line);
  fclose(f);
}

static double seconds_now(void) { return (double)(g_get_monotonic_time() - floor_bar.started_us) / 1e6; }

static void round_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -G_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, G_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

static double pulse_scale(int i, double ms) {
  double delay = i % 3 == 2 ? 400 : i % 2 == 1 ? 200 : 0;
  double p = fmod(fmod(ms - delay, 1000) + 1000, 1000) / 1000;
  return 0.4 + (1 - cos(2 * G_PI * p)) / 2;
}

static gboolean draw(GtkWidget* w, cairo_t* cr, gpointer data) {
  (void)data;
  const int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  const double pill_w = 210, pill_h = 54;
  const double x = (width - pill_w) / 2, y = height - 10 - pill_h;
  round_rect(cr, x, y, pill_w, pill_h, 18);
  cairo_set_source_rgb(cr, 0x19 / 255.0, 0x21 / 255.0, 0x2f / 255.0);
  cairo_fill(cr);
  PangoLayout* label = gtk_widget_create_pango_layout(w, floor_bar.pulse ? "Thinking" : "Listening");
  PangoFontDescription* font = pango_font_description_from_string("sans 13px");
  pango_layout_set_font_description(label, font);
  pango_font_description_free(font);
  int lw = 0, lh = 0;
  pango_layout_get_pixel_size(label, &lw, &lh);
  const double content = lw + 10 + kBars * 3 + (kBars - 1) * 3;
  const double left = x + (pill_w - content) / 2, middle = y + pill_h / 2;
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, left, middle - lh / 2.0);
  pango_cairo_show_layout(cr, label);
  g_object_unref(label);
  cairo_set_source_rgb(cr, 0xb7 / 255.0, 0xd9 / 255.0, 0xff / 255.0);
  const double ms = seconds_now() * 1000;
  for (int i = 0; i < kBars; ++i) {
    double h = floor_bar.pulse ? 10 * pulse_scale(i, ms) : floor_bar.shown[i];
    round_rect(cr, left + lw + 10 + i * 6, middle - h / 2, 3, h, h < 4 ? h / 2 : 2);
    cairo_fill(cr);
  }
  return TRUE;
}

static gboolean frame(GtkWidget* w, GdkFrameClock* clock, gpointer data) {
  (void)clock;
  (void)data;
  gtk_widget_queue_draw(w);
  if (floor_bar.pulse) return G_SOURCE_CONTINUE;
  double t = (double)(g_get_monotonic_time() - floor_bar.step_us) / 80000.0;
  if (t > 1) t = 1;
  for (int i = 0; i < kBars; ++i) floor_bar.shown[i] = floor_bar.from[i] + (floor_bar.to[i] - floor_bar.from[i]) * t;
  if (t < 1) return G_SOURCE_CONTINUE;
  floor_bar.ticker = 0;
  return G_SOURCE_REMOVE;
}

/* New heights, as the page computes them from a snapshot's level. */
static gboolean step(gpointer data) {
  (void)data;
  const double now = seconds_now();
  const double level = 0.3 + 0.25 * sin(now * 2 * G_PI * 1.3);
  for (int i = 0; i < kBars; ++i) {
    floor_bar.from[i] = floor_bar.shown[i];
    floor_bar.to[i] = 4 + level * 70 * (0.4 + 0.6 * fabs(sin(i * 1.7 + now * 1000 / 160)));
  }
  floor_bar.step_us = g_get_monotonic_time();
  if (!floor_bar.ticker) floor_bar.ticker = gtk_widget_add_tick_callback(floor_bar.area, frame, NULL, NULL);
  return G_SOURCE_CONTINUE;
}

static gboolean finish(gpointer data) {
  (void)data;
  note("done");
  return G_SOURCE_REMOVE;
}

static gboolean begin(gpointer data) {
  (void)data;
  note("start");
  floor_bar.started_us = g_get_monotonic_time();
  if (floor_bar.pulse) {
    gtk_widget_add_tick_callback(floor_bar.area, frame, NULL, NULL);
  } else {
    g_timeout_add(90, step, NULL);
    if (floor_bar.extra > 0) g_timeout_add((guint)(1000 / floor_bar.extra), step, NULL);
  }
  g_timeout_add((guint)(1000 * floor_bar.seconds), finish, NULL);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "listen") != 0 && strcmp(argv[1], "pulse") != 0)) {
    fprintf(stderr, "usage: voicebar-floor listen|pulse <seconds> <extra per second> <trace-file>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  floor_bar.pulse = strcmp(argv[1], "pulse") == 0;
  floor_bar.seconds = atoi(argv[2]);
  floor_bar.extra = atoi(argv[3]);
  floor_bar.trace = argv[4];
  floor_bar.started_us = g_get_monotonic_time();
  for (int i = 0; i < kBars; ++i) floor_bar.shown[i] = floor_bar.from[i] = floor_bar.to[i] = 4;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Voice Bar Floor");
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_default_size(GTK_WINDOW(w), 380, 74);
  gtk_window_move(GTK_WINDOW(w), 450, 698);
  gtk_widget_set_app_paintable(w, TRUE);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w));
  if (visual) gtk_widget_set_visual(w, visual);
  floor_bar.area = gtk_drawing_area_new();
  g_signal_connect(floor_bar.area, "draw", G_CALLBACK(draw), NULL);
  gtk_container_add(GTK_CONTAINER(w), floor_bar.area);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(w);
  g_timeout_add(1000, begin, NULL);
  gtk_main();
  return 0;
}
