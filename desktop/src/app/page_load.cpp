/*
 * Carries a page's load events and its own account of itself into the stage trace. When a page
 * finishes, on_page_load evaluates a script in it, and that script calls report_frontend_state
 * through the page's bridge, so the report is a separate step from the load event.
 * register_shell_commands has to run first for that call to find its body.
 */
#include "app/page_load.hpp"

#include <cstdio>

#include "app/test_probe.hpp"
#include "context/stage_trace.hpp"

namespace kiv {

// heading and app are set only when their elements exist, so a key absent from the report means an
// element absent from the page.
std::string_view page_report_script() {
  return "(function(){var d={html:document.documentElement.outerHTML.length,api:typeof window.__KIV__};"
         "var h=document.querySelector('h1');if(h)d.heading=h.textContent;"
         "var a=document.getElementById('app');if(a)d.app=a.childElementCount;"
         "window.__KIV_IPC__('report_frontend_state',{stage:JSON.stringify(d)});})();";
}

void on_page_load(App& app, const std::string& label, ports::PageLoadEvent event) {
  append_stage_trace(app.arguments(), "page:" + label + ":" + std::string(word(event)));
  if (event != ports::PageLoadEvent::finished) return;
  (void)app.shell().evaluate_script(label, std::string(page_report_script()));
  if (test_probe_enabled()) (void)app.shell().evaluate_script(label, test_probe_script(label));
}

void on_page_trouble(App& app, const std::string& label, const std::string& what) {
  std::fprintf(stderr, "Kiv: page %s: %s\n", label.c_str(), what.c_str());
  append_stage_trace(app.arguments(), "page:" + label + ":" + what);
}

Result<json::Value> report_frontend_state(CommandCall& call) {
  std::string stage = call.text("stage");
  append_stage_trace(call.app.arguments(), stage);
  test_probe_stage(call.app, stage);
  return json::Value();
}

void register_shell_commands(CommandDispatcher& dispatcher) {
  (void)dispatcher.register_body("report_frontend_state", report_frontend_state);
}

}  // namespace kiv
