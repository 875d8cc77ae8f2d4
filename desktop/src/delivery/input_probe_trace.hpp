#pragma once
// Delivery details for the input self-test: every detail object goes to the
// stage trace in the input-probe mode, and to the input-probe report in the
// live and preview modes. Best effort: nothing here fails towards its caller.
#include "context/arguments.hpp"
#include "core/base/json.hpp"

namespace kiv {

void append_input_probe_trace(const ArgumentList& args, const json::Value& value);
void append_input_probe_trace(const json::Value& value);  // the process's arguments

// True in normal runs and the two preview modes; false only in the plain
// input-probe mode.
bool input_preview_or_live(const ArgumentList& args);
bool input_preview_or_live();

}  // namespace kiv
