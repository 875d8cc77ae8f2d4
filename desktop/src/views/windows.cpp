/*
 * Builds the tray menu and turns its ids, window events and a second launch into calls on the App
 * and its shell. The labels and the state of "cancel" are worked out afresh from the stored
 * settings and the session phase on each build or update, so follow_tray has to run after either
 * changes. Closing the main window only hides it; the "quit" item is what ends the application
 * here.
 */
#include "views/windows.hpp"

#include <utility>

#include "context/app_state.hpp"
#include "store/settings.hpp"

namespace kiv {

std::vector<ports::TrayItem> tray_items(std::string_view ui_language, bool recording) {
  const bool english = ui_language == "en";
  return {{"open", english ? "Open" : "打开 Kiv"},
          {"cancel", english ? "Cancel" : "取消录音", recording},
          {"quit", english ? "Quit" : "退出"}};
}

ports::TrayConfig tray_config(std::string_view ui_language, bool recording) {
  ports::TrayConfig t;
  t.id = "kiv-tray";
  t.tooltip = "Kiv";
  t.items = tray_items(ui_language, recording);
  t.with_icon = true;
  return t;
}

namespace {

// The stored UI language and whether a dictation runs that "cancel" ends.
std::pair<std::string, bool> tray_state(App& app) {
  auto* state = app.try_state<AppState>();
  // Without an AppState there is nothing to read, so the answer matches the defaults of
  // tray_config.
  if (!state) return {"zh", false};
  std::string language;
  {
    // This lock ends with the block, before the session is locked, so the two are not held
    // together here.
    auto db = state->database.lock();
    language = load_settings(*db).ui_language;
  }
  auto s = state->session.lock();
  const SessionPhase p = s->session.phase;
  return {std::move(language), p == SessionPhase::preparing || p == SessionPhase::listening ||
                                   p == SessionPhase::processing || p == SessionPhase::awaiting_correction};
}

}  // namespace

Status build_tray(App& app) {
  auto [language, recording] = tray_state(app);
  // The handler keeps a reference to the App, which must outlive the tray.
  return app.shell().create_tray(tray_config(language, recording),
                                 [&app](const std::string& id) { handle_tray_menu(app, id); });
}

void follow_tray(App& app) {
  auto [language, recording] = tray_state(app);
  (void)app.shell().update_tray(tray_items(language, recording));
}

void handle_tray_menu(App& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "cancel") {
    app.cancel_session();
  } else if (id == "quit") {
    app.cancel_session();
    app.shell().exit(0);
  }
}

void show_main_window(App& app) {
  if (!app.shell().has_window(kMainLabel)) return;
  (void)app.shell().show_window(kMainLabel);
  (void)app.shell().focus_window(kMainLabel);
}

void hide_window(App& app, std::string_view label) { (void)app.shell().hide_window(label); }

bool on_main_window_event(App& app, std::string_view label, ports::WindowEvent event) {
  if (label != kMainLabel) return false;
  switch (event) {
    case ports::WindowEvent::focus_lost: app.main_focus_lost(); return false;
    // Answering true keeps the window in existence, so show_main_window can bring it back later.
    case ports::WindowEvent::close_requested: hide_window(app, label); return true;
    case ports::WindowEvent::focus_gained: return false;
  }
  return false;
}

void on_second_instance(App& app, const ArgumentList& args, const std::string& /*cwd*/) {
  if (has_autostart_flag(args)) return;
  show_main_window(app);
}

}  // namespace kiv
