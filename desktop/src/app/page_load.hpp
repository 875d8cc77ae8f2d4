#pragma once
// Page-load reporting: every load event of a page and every stage the page
// reports about itself go to the stage trace of a self-test run.
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "context/app.hpp"
#include "core/base/json.hpp"

namespace kiv {

// The script evaluated in a page that finished loading: it reports the
// page's length, whether the bridge global exists, its first heading and the
// number of children of #app through report_frontend_state.
std::string_view page_report_script();

// The page-load hook (main thread).
void on_page_load(App& app, const std::string& label, ports::PageLoadEvent event);

// A page that did not load as it should and what the shell does about it:
// a line on standard error, and "page:<label>:<what>" in the stage trace.
void on_page_trouble(App& app, const std::string& label, const std::string& what);

// The body of report_frontend_state.
Result<json::Value> report_frontend_state(CommandCall& call);

// Registers the command bodies of this layer that exist.
void register_shell_commands(CommandDispatcher& dispatcher);

}  // namespace kiv
