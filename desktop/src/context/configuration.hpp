#pragma once
// The fixed application configuration handed to the shell: identity, the two
// windows, the content-security policy, the embedded assets with their script
// hashes and the default window icon. Nothing here is read at run time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ports/shell.hpp"

namespace kiv {

inline constexpr std::string_view kProductName = "Kiv";
inline constexpr std::string_view kPackageName = "kiv-desktop";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kVoicebarLabel = "voicebar";

// Pages are served from kiv://localhost/<path>.
inline constexpr std::string_view kAssetScheme = "kiv";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kPageOrigin = "kiv://localhost";
// The origin named for the bridge in connect-src; the asset handler serves
// nothing under it.
inline constexpr std::string_view kIpcOrigin = "kiv://ipc.localhost";

inline constexpr int kIconSize = 16;
// 16 x 16 pixels, 8-bit RGBA, rows from the top.
const std::array<std::uint8_t, 1024>& default_icon_rgba();

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<ports::WindowConfig> windows;  // main first, then voicebar
  std::string content_security_policy;
  std::vector<std::string> script_hashes;  // in asset path order
};

// The eight directives joined by "; ".
std::string content_security_policy();

ApplicationContext build_application_context();

// What the shell needs of the configuration: identity, page address and
// policy, icon, the embedded pages (an unknown path serves /index.html) and
// the call routing of the web-view permissions.
ports::ShellSetup shell_setup(const ApplicationContext& context);

// Builds the context on a thread with an 8 MiB stack and waits for it; a
// thread that cannot start is fatal.
ApplicationContext build_application_context_on_thread();

// The first configuration labelled exactly "main".
ports::WindowConfig* find_main_window_config(std::vector<ports::WindowConfig>& windows);

// With --autostart the main window is created hidden and without focus.
void apply_autostart(ApplicationContext& context, bool autostart);

}  // namespace kiv
