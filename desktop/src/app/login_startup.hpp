#pragma once
// Login start-up through an XDG autostart entry: the file
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop whose Exec line starts the
// executable with --autostart. The user's switch-off (Hidden=true or
// X-GNOME-Autostart-enabled=false) is never written by the program and is
// kept when it rewrites the entry.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

inline constexpr const char* kUnsupportedStartupPath = "程序路径无法用于登录启动 / Unsupported startup path";
inline constexpr const char* kStartupPathTooLong = "程序路径过长，无法设置登录启动 / Startup path is too long";
inline constexpr const char* kCouldNotReadExecutablePath = "无法读取程序路径 / Could not read executable path";
inline constexpr const char* kCouldNotReadLoginStartup = "无法读取登录启动设置 / Could not read login startup settings";
inline constexpr const char* kCouldNotChangeLoginStartup =
    "无法更改登录启动设置 / Could not change login startup settings";

struct LoginStartupStatus {
  bool available = false;        // the state could be read
  bool registered = false;       // the entry starts exactly this executable
  bool system_disabled = false;  // registered, and switched off by the user
  bool operator==(const LoginStartupStatus&) const = default;
};

// {"available", "registered", "system_disabled"} in this order.
json::Ordered login_startup_json(const LoginStartupStatus& status);

// Where the entry lives.
struct StartupEntryPlace {
  std::filesystem::path autostart_dir;
  std::string identifier;
  std::filesystem::path file() const { return autostart_dir / (identifier + ".desktop"); }
};

// $XDG_CONFIG_HOME/autostart (or ~/.config/autostart) and the application
// identifier.
Result<StartupEntryPlace> default_startup_place();

// The Exec value for the executable: the path in double quotes, escaped for
// the Exec key, then " --autostart".
Result<std::string> login_startup_command(std::string_view executable_path);

// Reads the entry at `place` against the expected Exec value. A missing
// file or folder reads as not registered; other failures are errors.
Result<LoginStartupStatus> read_startup_entry(const StartupEntryPlace& place, std::string_view expected_command);

// The state for the running executable at the default place.
Result<LoginStartupStatus> read_login_startup();

// Writes (enabled) or removes (disabled, and only when the entry is this
// executable's) the entry, then reads the state again.
Result<LoginStartupStatus> write_login_startup(const StartupEntryPlace& place, std::string_view executable_path,
                                               bool enabled);

// write_login_startup for the running executable at the default place.
Result<LoginStartupStatus> apply_login_startup(bool enabled);

}  // namespace kiv
