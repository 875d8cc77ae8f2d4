#pragma once
// The command bodies of the web UI's own needs: the session snapshot, result
// copy, clearing the history, the restart for permissions, revealing the
// program, the readiness report and the voice bar's window commands.
#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

void register_ui_commands(CommandDispatcher& dispatcher);

// The readiness report of `--smoke-test`, built from the running program;
// exposed for tests. Runs off the main thread.
Result<json::Value> readiness_report(App& app);

}  // namespace kiv
