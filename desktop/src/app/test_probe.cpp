/*
 * Gives an outside test a way into the running program: requests arrive as arguments of a second
 * launch, and results leave as stage trace lines. A script in each page reports through
 * report_frontend_state and sends its ready stage only after its listener is registered, which is
 * why test_probe_stage waits for both pages before it broadcasts. Event runs step along on the
 * timer thread, and the input-feedback probe runs on the blocking pool. The entry points that take
 * the app first check test_probe_enabled.
 */
#include "app/test_probe.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "context/events.hpp"
#include "context/services.hpp"
#include "context/stage_trace.hpp"
#include "probes/input_feedback_probe.hpp"

namespace kiv {

// Read once, at the first call; later changes of the variable have no effect, and values other
// than exactly "1" leave the probe off.
bool test_probe_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("KIV_TEST_PROBE");
    return v && std::string_view(v) == "1";
  }();
  return enabled;
}

std::string test_probe_script(std::string_view label) {
  // Written as JSON, the label becomes a quoted and escaped script string, so main turns into
  // "main" at {0}. The doubled braces are literal braces to fmt.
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
      // The first event only: the voice bar's benchmark sends them by the
      // hundred, and a report of each would cost more than the page's poll.
      "var heard=false;api.listen('session-updated',function(e){{if(heard)return;heard=true;"
      "r('event:'+e.event+':'+JSON.stringify(e.payload));}})"
      ".then(function(){{return r('call');}})"
      ".then(function(v){{return r('answer:'+JSON.stringify(v));}})"
      ".then(function(){{return r('ready');}})"
      ".catch(function(e){{r('error:'+String(e));}});}})();",
      l);
}

namespace {

// The "<rate>:<seconds>" of a session-events request, each a whole number in
// its range, or nothing.
std::optional<std::pair<int, int>> session_events_request(const ArgumentList& args) {
  constexpr std::string_view prefix = "probe:session-events:";
  for (const auto& a : args) {
    if (!a.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(a).substr(prefix.size());
    int rate = 0, seconds = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), rate);
    // from_chars stops at the first character that is not part of the number, which must be the
    // colon; the end is checked before it is dereferenced. "50:10" goes on with "10", while "50"
    // alone gives nothing.
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != ':') return std::nullopt;
    auto [last, ec2] = std::from_chars(end + 1, rest.data() + rest.size(), seconds);
    if (ec2 != std::errc() || last != rest.data() + rest.size()) return std::nullopt;
    // The bounds keep the later division by the rate away from zero and the total at no more than
    // 1000 * 600 = 600000 events, which fits an int.
    if (rate < 1 || rate > 1000 || seconds < 1 || seconds > 600) return std::nullopt;
    return std::pair{rate, seconds};
  }
  return std::nullopt;
}

// State shared by the ticks of one run; the pending timer callback holds the shared_ptr that keeps
// it alive. The raw pointers are not owned and must outlive the run.
struct EventRun {
  App* app = nullptr;
  MonotonicClock* clock = nullptr;
  TimerThread* timers = nullptr;
  MonotonicClock::time_point start;
  std::chrono::nanoseconds period{};
  int total = 0;
  int sent = 0;
};

// Sends one event and schedules the next against the run's start, so that a
// late tick does not delay the ones after it.
void next_session_event(const std::shared_ptr<EventRun>& run) {
  (void)broadcast_session_updated(*run->app);
  // The last event is the one that reaches total; it traces the count and schedules nothing, which
  // releases the run.
  if (++run->sent == run->total) {
    append_stage_trace(run->app->arguments(), fmt::format("probe:session-events:done:{}", run->sent));
    return;
  }
  // At 50 events a second the period is 20 ms, so after the third event the next is due at start +
  // 60 ms. If the clock already stands at 65 ms, it goes out with no delay.
  auto due = run->start + run->period * run->sent;
  auto now = run->clock->now();
  (void)run->timers->after(due > now ? due - now : MonotonicClock::duration::zero(),
                           [run] { next_session_event(run); });
}

// Runs the input-feedback probe on the blocking pool: it waits for seconds
// and asks the main thread for its window work, so it must not run there.
void run_input_feedback_probe(App& app) {
  auto* services = app.try_state<Services>();
  if (!services || !services->blocking) {
    append_stage_trace(app.arguments(), "probe:input-feedback:error:no blocking pool");
    return;
  }
  append_stage_trace(app.arguments(), "probe:input-feedback:start");
  // The job keeps a reference to the app, so the app must outlive it. A refused post is traced as
  // an error too, so the test gets an answer either way.
  const bool posted = services->blocking->post([&app] {
    auto answer = probe_input_feedback(app, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
    append_stage_trace(app.arguments(), answer ? "probe:input-feedback:answer:" + json::write(*answer)
                                               : "probe:input-feedback:error:" + answer.error());
  });
  if (!posted) append_stage_trace(app.arguments(), "probe:input-feedback:error:the pool is closing");
}

}  // namespace

void test_probe_second_instance(App& app, const ArgumentList& args) {
  if (!test_probe_enabled()) return;
  if (std::find(args.begin(), args.end(), "probe:input-feedback") != args.end()) run_input_feedback_probe(app);
  if (auto events = session_events_request(args)) {
    auto* services = app.try_state<Services>();
    if (!services || !services->timers || !services->clock) return;
    auto run = std::make_shared<EventRun>();
    run->app = &app;
    run->clock = services->clock;
    run->timers = services->timers;
    run->start = services->clock->now();
    // Whole nanoseconds, rounded down: 3 events a second give 333333333 ns.
    run->period = std::chrono::nanoseconds(1'000'000'000 / events->first);
    run->total = events->first * events->second;
    append_stage_trace(app.arguments(), "probe:session-events:start");
    (void)run->timers->after(MonotonicClock::duration::zero(), [run] { next_session_event(run); });
  }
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
      // A ready report that comes again later, say after a page reload, finds both names still in
      // the set and broadcasts once more.
      both = ready.size() == 2;
    }
  }
  if (both) (void)broadcast_session_updated(app);
}

void test_probe_snapshot(App& app, std::string_view window, const json::Value& snapshot) {
  if (!test_probe_enabled()) return;
  append_stage_trace(app.arguments(), fmt::format("probe:{}:snapshot:{}", window, json::write(snapshot)));
}

void test_probe_second_launch(App& app, const ArgumentList& args, const std::string& cwd) {
  if (!test_probe_enabled()) return;
  json::Value v = json::Value::object();
  v["args"] = args;
  v["cwd"] = cwd;
  append_stage_trace(app.arguments(), "probe:second-instance:" + json::write(v));
  test_probe_second_instance(app, args);
}

}  // namespace kiv
