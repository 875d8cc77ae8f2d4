#pragma once
// Test hook, off unless the environment variable KIV_TEST_PROBE is "1": the
// end-to-end test of the program uses it to see, through the stage trace,
// that each page can call a command, that events reach every page, that a
// second launch was handed over, and every session snapshot a page receives.
// Nothing else depends on it.
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/base/json.hpp"

namespace kiv {

bool test_probe_enabled();
// Script run in a page after it loaded: subscribes to "session-updated" and
// reports a command round trip.
std::string test_probe_script(std::string_view label);
// Sees the stages the pages report; once both pages are ready it emits
// "session-updated".
void test_probe_stage(App& app, std::string_view stage);
// Traces "probe:<window>:snapshot:<snapshot>" for a snapshot a page receives.
void test_probe_snapshot(App& app, std::string_view window, const json::Value& snapshot);

}  // namespace kiv
