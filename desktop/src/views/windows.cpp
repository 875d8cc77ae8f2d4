#include "views/windows.hpp"

namespace kiv {

ports::TrayConfig tray_config() {
  ports::TrayConfig t;
  t.id = "kiv-tray";
  t.tooltip = "Kiv";
  t.items = {{"open", "打开 Kiv / Open"}, {"cancel", "取消录音 / Cancel"}, {"quit", "退出 / Quit"}};
  t.with_icon = true;
  return t;
}

Status build_tray(App& app) {
  return app.shell().create_tray(tray_config(), [&app](const std::string& id) { handle_tray_menu(app, id); });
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
