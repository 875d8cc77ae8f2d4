#pragma once
// The input self-test: the fixture page in the main window drives the
// delivery layer against targets the program owns (its own fields, a second
// window that takes the focus, a bare window without text, a synthetic
// clipboard) through one command, probe_windows_input, and sends its report
// at the end.
#include <cstdint>
#include <memory>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "ports/platform_adapter.hpp"

namespace kiv {

inline constexpr std::string_view kInputFixtureDisabled = "Input fixture mode is not enabled";
inline constexpr std::string_view kUnknownInputFixtureOperation = "Unknown input fixture operation";
inline constexpr std::string_view kMissingSyntheticRequest = "Missing synthetic request";
inline constexpr std::string_view kMissingFixtureOutput = "Missing fixture output";
inline constexpr std::string_view kMissingSyntheticReport = "Missing synthetic report";
inline constexpr std::string_view kCoverUnavailable = "Owned cover fixture unavailable";
inline constexpr std::string_view kCoverFocusUnavailable = "Owned cover focus unavailable";
inline constexpr std::string_view kFocusRestoreUnavailable = "Synthetic focus restore unavailable";
inline constexpr std::string_view kInputFixtureInterrupted = "Input fixture interrupted";
inline constexpr std::string_view kCurrentFocusInterrupted = "Current focus fixture interrupted";
inline constexpr std::string_view kOpaqueHostInterrupted = "Opaque synthetic host interrupted";
inline constexpr std::string_view kClipboardFixtureInterrupted = "Synthetic clipboard fixture interrupted";
inline constexpr std::string_view kMainHandleUnavailable = "Main window handle unavailable";

// The delivery operations the self-test calls directly, and its fixtures.
// Every call may block; the command runs them on the blocking pool.
class InputProbeTargets {
 public:
  virtual ~InputProbeTargets() = default;
  virtual Result<json::Value> capture_input_target(std::uint64_t window, std::uint32_t pid) = 0;
  // deliver (insert) or restore (no insert) of a captured target.
  virtual Result<json::Value> dispatch_to_target(const json::Value& request, bool insert) = 0;
  virtual void clear_paste_target() = 0;
  virtual void invalidate_uia_captures() = 0;
  virtual std::uint64_t paste_target_generation() = 0;
  virtual Result<json::Value> capture_paste_target(std::uint64_t generation, bool allow_own_process) = 0;
  // "capture", "hide", "status" of the bare host window.
  virtual Result<json::Value> opaque_operation(std::string_view name) = 0;
  // "seed", "race", "status" of the synthetic clipboard.
  virtual Result<json::Value> clipboard_operation(std::string_view name) = 0;
};

// The targets of this desktop's platform adapter; null for any other adapter.
std::shared_ptr<InputProbeTargets> make_input_probe_targets(std::shared_ptr<ports::PlatformAdapter> platform);

// probe_windows_input from `window`: `action` with its `request` (null when
// not sent).
Result<json::Value> probe_windows_input(App& app, std::string_view window, std::string_view action,
                                        const json::Value& request);

void register_input_probe_command(CommandDispatcher& dispatcher);

}  // namespace kiv
