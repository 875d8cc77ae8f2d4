#pragma once
// Test hook, off unless the environment variable KIV_TEST_PROBE is "1": the
// end-to-end test of the program uses it to see, through the stage trace,
// that each page can call a command, that events reach every page and that a
// second launch was handed over; the pages also report where their buttons
// are, so that the test can click them with the real pointer, and a second
// launch with the argument "probe:restart" asks the main page for the
// restart that applies new permissions. Every session snapshot a page
// receives is traced too, and a second launch with
// "probe:session-events:<rate>:<seconds>" makes the native side send
// "session-updated" at that rate (the voice bar's benchmark). A second launch
// with "probe:input-feedback" runs the input-feedback probe in the running
// program, which the UI check's own sequence does not reach here. Nothing
// else depends on it.
#include <string>
#include <string_view>

#include "context/app.hpp"
#include "context/arguments.hpp"
#include "core/base/json.hpp"

namespace kiv {

bool test_probe_enabled();
// Script run in a page after it loaded: subscribes to "session-updated",
// reports the first one it hears and a command round trip.
std::string test_probe_script(std::string_view label);
// A second launch with "probe:restart" among its arguments makes the main
// page send `restart_for_permissions`; one with
// "probe:session-events:<rate>:<seconds>" sends "session-updated" <rate>
// times a second for <seconds> from the timer thread, tracing
// "probe:session-events:start" and "probe:session-events:done:<count>"; one
// with "probe:input-feedback" traces "probe:input-feedback:start", runs the
// probe off the main thread and traces "probe:input-feedback:answer:<json>"
// or "probe:input-feedback:error:<text>".
void test_probe_second_instance(App& app, const ArgumentList& args);
// A second launch handed over `args` and `cwd`: with the probe on, traces
// "probe:second-instance:<json>" and runs test_probe_second_instance; runs
// before the launch's own answer (on_second_instance).
void test_probe_second_launch(App& app, const ArgumentList& args, const std::string& cwd);
// Sees the stages the pages report; once both pages are ready it emits
// "session-updated".
void test_probe_stage(App& app, std::string_view stage);
// Traces "probe:<window>:snapshot:<snapshot>" for a snapshot a page receives.
void test_probe_snapshot(App& app, std::string_view window, const json::Value& snapshot);

}  // namespace kiv
