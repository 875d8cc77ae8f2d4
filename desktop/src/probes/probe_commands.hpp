#pragma once
// The probe commands of the UI check mode that need no fixture of their own:
// the shortcut-capture probe, the voice-bar display probe and the
// fixture-application probes, which on this platform answer after their first
// steps.
#include <cmath>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

inline constexpr std::string_view kIsolatedTestsOnly = "Only available in isolated native tests";

// probe_capture: null once the main thread ran the task posted for the chord,
// which hands the chord to a shortcut capture that is open at that moment.
Result<json::Value> probe_capture(App& app, std::string_view chord);
// probe_voicebar: the bar measured on each connected display.
Result<json::Value> probe_voicebar(App& app);
// probe_composer: the gate, then the failed start of the fixture tool.
Result<json::Value> probe_composer(App& app);
// probe_overlay_event from `window` at (x, y).
Result<json::Value> probe_overlay_event(App& app, std::string_view window, double x, double y, std::int32_t kind);

// probe_selection and probe_locked_target: the gate, then the clipboard
// probe's "begin" request to the platform adapter, whose refusal is the answer.
Result<json::Value> probe_fixture_clipboard(App& app);
// probe_overlay: the gate, both windows, then the same "begin" request.
Result<json::Value> probe_overlay(App& app);

// The probe request the fixture probes send to the platform adapter first.
json::Value probe_clipboard_begin_request();

// Registers the probe commands above.
void register_probe_commands(CommandDispatcher& dispatcher);

}  // namespace kiv
