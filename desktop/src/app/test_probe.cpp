#include "app/test_probe.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include "app/events.hpp"
#include "app/stage_trace.hpp"

namespace kiv {

bool test_probe_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("KIV_TEST_PROBE");
    return v && std::string_view(v) == "1";
  }();
  return enabled;
}

std::string test_probe_script(std::string_view label) {
  std::string l = json::write(json::Value(std::string(label)));
  return fmt::format(
      "(function(){{var api=window.__KIV__,l={0};if(!api)return;"
      "function r(s){{return api.invoke('report_frontend_state',{{stage:'probe:'+l+':'+s}});}}"
      // Where the page's buttons are, in the page's own pixels, each time
      // the layout changed: the test clicks them with the real pointer.
      "var last='',due=false;"
      "function rects(){{due=false;var o={{}};"
      "document.querySelectorAll('button,[data-bar-drag]').forEach(function(e){{"
      "var b=e.getBoundingClientRect();if(!b.width||!b.height)return;"
      "var k=e.id?'#'+e.id:e.dataset.page?'page:'+e.dataset.page:e.hasAttribute('data-bar-drag')?'drag':"
      "'.'+(e.classList[0]||'button')+(e.dataset.id?':'+e.dataset.id:'');"
      "if(!(k in o))o[k]=[Math.round(b.left),Math.round(b.top),Math.round(b.width),Math.round(b.height)];}});"
      "var s=JSON.stringify({{view:[window.innerWidth,window.innerHeight],at:o}});"
      "if(s!==last){{last=s;r('rects:'+s);}}}}"
      "function later(){{if(!due){{due=true;requestAnimationFrame(rects);}}}}"
      "new MutationObserver(later).observe(document.documentElement,"
      "{{subtree:true,childList:true,attributes:true,characterData:true}});"
      "window.addEventListener('resize',later);document.addEventListener('scroll',later,true);later();"
      "api.listen('session-updated',function(e){{r('event:'+e.event+':'+JSON.stringify(e.payload));}})"
      ".then(function(){{return r('call');}})"
      ".then(function(v){{return r('answer:'+JSON.stringify(v));}})"
      ".then(function(){{return r('ready');}})"
      ".catch(function(e){{r('error:'+String(e));}});}})();",
      l);
}

void test_probe_second_instance(App& app, const ArgumentList& args) {
  if (!test_probe_enabled()) return;
  if (std::find(args.begin(), args.end(), "probe:restart") == args.end()) return;
  (void)app.shell().evaluate_script("main", "window.__KIV__.invoke('restart_for_permissions');");
}

void test_probe_stage(App& app, std::string_view stage) {
  if (!test_probe_enabled()) return;
  static std::mutex mutex;
  static std::set<std::string> ready;
  bool both = false;
  {
    std::lock_guard lock(mutex);
    if (stage == "probe:main:ready" || stage == "probe:voicebar:ready") {
      ready.insert(std::string(stage));
      both = ready.size() == 2;
    }
  }
  if (both) (void)broadcast_session_updated(app);
}

void test_probe_snapshot(App& app, std::string_view window, const json::Value& snapshot) {
  if (!test_probe_enabled()) return;
  append_stage_trace(app.arguments(), fmt::format("probe:{}:snapshot:{}", window, json::write(snapshot)));
}

}  // namespace kiv
