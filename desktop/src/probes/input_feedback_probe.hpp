#pragma once
// The input-feedback probe of the UI check mode: two failed dictations
// (empty audio, no microphone) played through the real session, proving that
// the voice bar shows the notice without showing the main window or moving
// the focus, and that the notice hides by itself.
#include <chrono>
#include <functional>

#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

using ProbeWait = std::function<void(std::chrono::milliseconds)>;

// The check list of eight entries, or the first error; `wait` sleeps.
Result<json::Value> probe_input_feedback(App& app, const ProbeWait& wait);

void register_input_feedback_probe(CommandDispatcher& dispatcher);

}  // namespace kiv
