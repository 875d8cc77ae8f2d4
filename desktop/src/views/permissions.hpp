#pragma once
// The permission record shown by the web UI, the microphone check behind
// it, and the one routine that opens a system settings page.
#include <atomic>
#include <functional>
#include <string_view>

#include "context/arguments.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/audio.hpp"
#include "ports/launcher.hpp"

namespace kiv {

// Set true whenever the microphone was opened successfully (a dictation
// start or the microphone check), false when such an attempt failed.
extern std::atomic<bool> microphone_verified;

inline constexpr const char* kNotMacos = "Windows does not use macOS permissions";
inline constexpr const char* kMicrophoneCheckInterrupted = "Microphone check interrupted";
inline constexpr const char* kMicrophoneInaccessible =
    "无法访问麦克风，请检查 Windows 麦克风与桌面应用访问 / Check Windows microphone privacy and desktop app access";
inline constexpr const char* kInvalidPermission = "Invalid permission";
inline constexpr const char* kResetsDisabledInTests = "System permission resets are disabled in isolated tests";
inline constexpr const char* kFinishRecordingFirst = "请先完成当前录音或处理 / Finish the current recording first";
inline constexpr const char* kCouldNotReset = "无法重置授权 / Could not reset permission";
inline constexpr const char* kReaddInSettings =
    "系统未能重新登记，请在系统设置中移除 Kiv 后重新添加 / Remove and re-add Kiv in System Settings";
inline constexpr const char* kInvalidSettingsUri = "Invalid Windows settings URI";
inline constexpr const char* kCouldNotOpenSettings = "无法打开 Windows 设置 / Could not open Windows Settings";

inline constexpr const char* kStartupAppsUri = "ms-settings:startupapps";
inline constexpr const char* kMicrophonePrivacyUri = "ms-settings:privacy-microphone";
inline constexpr const char* kKeyboardAccessUri = "ms-settings:easeofaccess-keyboard";

// The permission record (keys in byte order). The microphone reads
// "granted" only while `microphone_verified` is set and a default capture
// device exists right now. Never fails.
json::Value permission_status(ports::AudioPort& audio);

// How one attempt to open the microphone ended.
enum class MicrophoneAttempt { opened, failed, interrupted };
// Opens the microphone and lets it go at once; blocking, so callers run it
// off the event loop. The application passes the recorder start; this
// default opens the capture stream alone.
using MicrophoneOpener = std::function<MicrophoneAttempt()>;
MicrophoneOpener open_microphone_once(ports::AudioPort& audio);

// The microphone check: for the kind "microphone", one opening attempt that
// sets `microphone_verified`, answered by the fresh permission record.
Result<json::Value> check_microphone_permission(std::string_view kind, const MicrophoneOpener& open,
                                                ports::AudioPort& audio);

// The reset attempt. `dictation_busy` reads the session phase under the
// session lock and answers whether it is preparing, listening, processing,
// awaiting correction or delivering.
Result<json::Value> repair_permission(std::string_view kind, const ArgumentList& args,
                                      const std::function<bool()>& dictation_busy, const MicrophoneOpener& open,
                                      ports::ProgramLauncher& launcher, ports::AudioPort& audio);

// Opens the settings page of "microphone" or "keyboard".
Status open_permission_settings(std::string_view kind, ports::ProgramLauncher& launcher);

// Opens one of the three accepted settings addresses through its fixed
// launcher command.
Status open_settings_uri(std::string_view uri, ports::ProgramLauncher& launcher);

}  // namespace kiv
