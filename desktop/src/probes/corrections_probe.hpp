#pragma once
// The corrections probe of the UI check mode: three synthetic results, each
// holding a remembered wrong phrase, open the correction review in the voice
// bar; the probe clicks apply, keep and cancel through the bar's real page
// and checks what each left in the store and in the session. No microphone,
// model or other application takes part.
#include <string_view>

#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "probes/input_feedback_probe.hpp"

namespace kiv {

inline constexpr std::string_view kCorrectionSample = "测试Kvi，取件码852963。";
inline constexpr std::string_view kCorrectionFixed = "测试Kiv，取件码852963。";
inline constexpr std::string_view kMissingSyntheticResult = "Missing synthetic result";

// Any thread but the main one. {"passed", "checks" (12 entries, four per
// action), "physical_click", "audio", "external_insertion"}, or the first
// error; `wait` sleeps. A failed check is recorded and the probe goes on.
Result<json::Value> run_corrections_probe(App& app, const ProbeWait& wait);

void register_corrections_probe(CommandDispatcher& dispatcher);

}  // namespace kiv
