#include "app/page_load.hpp"

#include <cstdio>
#include <memory>

#include "app/test_probe.hpp"
#include "context/stage_trace.hpp"

namespace kiv {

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

namespace {

// Whether the user was told that pages are lost (main thread).
struct PageLossNotice {
  bool shown = false;
};

}  // namespace

void on_page_lost(App& app, const std::string& label) {
  append_stage_trace(app.arguments(), "page:" + label + ":lost");
  auto* notice = app.try_state<PageLossNotice>();
  if (!notice) {
    app.manage(std::make_shared<PageLossNotice>());
    notice = app.try_state<PageLossNotice>();
  }
  if (notice->shown) return;
  notice->shown = true;
  if (auto shown = app.shell().show_notice(kPagesLostTitle, kPagesLostText); !shown) {
    std::fprintf(stderr, "Kiv: the notice was not shown: %s\n", shown.error().c_str());
  }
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
