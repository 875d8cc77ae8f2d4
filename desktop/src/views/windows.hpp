#pragma once
// The tray icon, the window-event hook and the answer to a second launch.
// Everything here runs on the main thread.
#include <string>
#include <string_view>
#include <vector>

#include "context/app.hpp"

namespace kiv {

// The items open / cancel / quit, labelled in the UI's language ("en":
// English, otherwise Chinese); "cancel" is enabled only while a dictation
// runs (`recording`).
std::vector<ports::TrayItem> tray_items(std::string_view ui_language, bool recording);
// id "kiv-tray", tooltip "Kiv", the items of tray_items.
ports::TrayConfig tray_config(std::string_view ui_language = "zh", bool recording = false);
// Builds the tray icon with handle_tray_menu as its handler, its items as
// the stored settings and the session stand.
Status build_tray(App& app);
// Brings the tray's items in line with the stored UI language and the
// session (a dictation running or not).
void follow_tray(App& app);
// "open": show_main_window; "cancel": cancel the dictation; "quit": cancel,
// then end the application with exit code 0; other ids: nothing.
void handle_tray_menu(App& app, std::string_view id);

// Shows the main window and gives it the focus; errors are ignored.
void show_main_window(App& app);
// Hides a window; errors are ignored.
void hide_window(App& app, std::string_view label);

// The window-event hook; answers true when a close is to be prevented (the
// main window is hidden instead).
bool on_main_window_event(App& app, std::string_view label, ports::WindowEvent event);

// Another launch handed over its arguments and working directory: with
// "--autostart" among them nothing happens, otherwise the main window is
// shown and focused.
void on_second_instance(App& app, const ArgumentList& args, const std::string& cwd);

}  // namespace kiv
