// Processor time of the voice bar per session event, in the real program
// against a bare WebKitGTK page (inside scripts/with-desktop.sh;
// scripts/bench-voicebar.sh runs it).
//
// The program runs a dictation into a GTK window of our own with a tone in
// the virtual microphone, so its bar shows the live seven-bar wave, and its
// native side sends "session-updated" at rising rates (the test hook's
// "probe:session-events"); each event makes both pages ask for a snapshot.
// The bare program shows one transparent 380x74 window with the same pill
// and wave and receives the same number of snapshots, pushed into the page.
// Its twin does what the bar itself does besides: it asks for a snapshot
// through a script message 90 ms after the previous answer and at once on
// every event, never two at once, and notes each answer in its trace as the
// program's test hook does.
// For each rate: the processor time (user + system) of the program and every
// process it started, from /proc, over the run, as a share of one core, and
// per event.
//
//   voicebar_cpu_bench [seconds-per-rate] [rate...]
//   voicebar_cpu_bench --bare-bar <trace-file> <rate> <seconds> [poll]   (started by the above)
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "end_to_end/testing/dictation_rig.hpp"
#include "testing/process_tree.hpp"

#pragma GCC diagnostic ignored "-Wold-style-cast"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the bare program ----

const char* kBarePage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; overflow: hidden; font: 13px sans-serif; }
.stage { box-sizing: border-box; height: 100vh; display: flex; flex-direction: column; justify-content: flex-end;
  align-items: center; gap: 10px; padding: 10px; }
.pill { display: inline-flex; align-items: center; justify-content: center; gap: 10px; background: #19212f; color: #fff;
  border-radius: 18px; padding: 10px 18px; min-width: 210px; min-height: 54px; box-sizing: border-box; }
.wave { display: inline-flex; align-items: center; gap: 3px; height: 22px; }
.wave i { display: block; width: 3px; height: 4px; background: #b7d9ff; border-radius: 2px; transition: height 0.08s linear; }
</style></head><body><div class="stage"><div class="pill"><span id="label">Listening</span>
<span class="wave"><i></i><i></i><i></i><i></i><i></i><i></i><i></i></span></div></div>
<script>
var bars = document.querySelectorAll('.wave i'), label = document.getElementById('label');
window.update = function (s) {
  var level = Number(s.level) || 0, now = Date.now();
  if (label.textContent !== s.detail) label.textContent = s.detail;
  for (var i = 0; i < bars.length; i++) {
    bars[i].style.height = (4 + level * 70 * (0.4 + 0.6 * Math.abs(Math.sin(i * 1.7 + now / 160)))) + 'px';
  }
};
</script></body></html>)";

// The twin's poll, added after the page above.
const char* kPollingScript = R"(
var polling = false;
window.poll = function () {
  if (polling) return Promise.resolve();
  polling = true;
  return window.webkit.messageHandlers.snap.postMessage('').then(function (text) {
    window.update(JSON.parse(text));
  }).finally(function () { polling = false; });
};
(function tick() { window.poll().then(function () { setTimeout(tick, 90); }); })();
)";

struct Bare {
  std::string trace;
  WebKitWebView* view = nullptr;
  int rate = 0;
  int seconds = 0;
  int total = 0;
  int sent = 0;
  bool polls = false;
  int answered = 0;
  Clock::time_point start = Clock::now();
};

void bare_trace(const Bare& b, const std::string& line) { std::ofstream(b.trace, std::ios::app) << line << "\n"; }

// One snapshot of the program's shape, its level following a slow swell as
// the tone does.
std::string bare_snapshot(int n, double seconds) {
  double level = 0.3 + 0.25 * std::sin(seconds * 2 * M_PI * 1.3);
  char buf[640];
  std::snprintf(buf, sizeof buf,
                R"({"session":{"id":1,"phase":"listening","delivered":false},"level":%.4f,"seconds":%d,)"
                R"("translating":false,"detail":"Listening","error":"","result":null,"correction":null,)"
                R"("hotkeys":true,"uiLanguage":"en","translationLanguage":"en","theme":"system","notice":null,)"
                R"("answer":"","selection":false,"autoStopCountdown":null,"autoStopUnavailable":false,"n":%d})",
                level, static_cast<int>(seconds), n);
  return buf;
}

gboolean bare_tick(gpointer data);

void bare_schedule(Bare* b) {
  auto due = b->start + std::chrono::nanoseconds(1'000'000'000LL * b->sent / b->rate);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
  g_timeout_add(static_cast<guint>(std::max<long long>(0, wait)), bare_tick, b);
}

gboolean bare_tick(gpointer data) {
  auto* b = static_cast<Bare*>(data);
  double seconds = std::chrono::duration<double>(Clock::now() - b->start).count();
  std::string script =
      b->polls ? std::string("window.poll();") : "window.update(" + bare_snapshot(b->sent, seconds) + ");";
  webkit_web_view_evaluate_javascript(b->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  if (++b->sent == b->total) {
    bare_trace(*b, "done");
    return G_SOURCE_REMOVE;
  }
  bare_schedule(b);
  return G_SOURCE_REMOVE;
}

gboolean bare_idle_done(gpointer data) {
  bare_trace(*static_cast<Bare*>(data), "done");
  return G_SOURCE_REMOVE;
}

// Starts the events a second after the page loaded, so that the start-up's
// work is over when the measuring begins.
gboolean bare_begin(gpointer data) {
  auto* b = static_cast<Bare*>(data);
  bare_trace(*b, "start");
  b->start = Clock::now();
  if (b->total == 0) {
    g_timeout_add(static_cast<guint>(1000 * b->seconds), bare_idle_done, b);
    return G_SOURCE_REMOVE;
  }
  bare_tick(b);
  return G_SOURCE_REMOVE;
}

gboolean bare_answer(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* b = static_cast<Bare*>(data);
  double seconds = std::chrono::duration<double>(Clock::now() - b->start).count();
  std::string snapshot = bare_snapshot(b->answered++, seconds);
  bare_trace(*b, "probe:voicebar:snapshot:" + snapshot);
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(message), snapshot.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

void bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(1000, bare_begin, data);
}

int run_bare(const char* trace, int rate, int seconds, bool polls) {
  gtk_init(nullptr, nullptr);
  static Bare bare;
  bare.trace = trace;
  bare.polls = polls;
  bare.rate = rate;
  bare.seconds = seconds;
  bare.total = rate * seconds;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Bare Voice Bar");
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_set_default_size(GTK_WINDOW(w), 380, 74);
  gtk_window_move(GTK_WINDOW(w), 450, 698);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w))) gtk_widget_set_visual(w, visual);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string page = kBarePage;
  if (polls) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "snap", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::snap", G_CALLBACK(bare_answer), &bare);
    page.insert(page.rfind("</script>"), kPollingScript);
  }
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  bare.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(bare_loaded), &bare);
  gtk_container_add(GTK_CONTAINER(w), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), "about:blank");
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}

// ---- measuring ----

// User and system clock ticks of a process (`own`) and of everything it
// started (its web processes).
struct Ticks {
  long long own = 0, started = 0;
  Ticks operator-(const Ticks& o) const { return {own - o.own, started - o.started}; }
};

Ticks tree_ticks(pid_t root) {
  auto p = kiv::testing::process_parents();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (auto [pid, ppid] : p) {
      if (tree.count(ppid) && !tree.count(pid)) grew = tree.insert(pid).second;
    }
  }
  Ticks total;
  for (pid_t pid : tree) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state (3) … utime (14), stime (15).
    std::vector<std::string> fields;
    std::string rest = line.substr(close + 2);
    for (std::size_t at = 0; at <= rest.size();) {
      auto space = rest.find(' ', at);
      if (space == std::string::npos) space = rest.size();
      fields.push_back(rest.substr(at, space - at));
      at = space + 1;
    }
    if (fields.size() <= 12) continue;
    const long long ticks = std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
    (pid == root ? total.own : total.started) += ticks;
  }
  return total;
}

// New lines of a growing file, read from where the last call stopped.
class Tail {
 public:
  explicit Tail(fs::path file) : file_(std::move(file)) {}
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return out;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return out;
    offset_ += end + 1;
    for (std::size_t at = 0; at <= end;) {
      std::size_t nl = chunk.find('\n', at);
      out.push_back(chunk.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

 private:
  fs::path file_;
  std::size_t offset_ = 0;
};

struct Run {
  int rate = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  double own_seconds = 0;  // the program's own process, without its web processes
  long bar_snapshots = 0;  // what the program's bar page received
  long events = 0;
  double share() const { return seconds > 0 ? 100.0 * cpu_seconds / seconds : 0; }
  double own_share() const { return seconds > 0 ? 100.0 * own_seconds / seconds : 0; }
  void took(const Ticks& t, double tick) {
    own_seconds = static_cast<double>(t.own) / tick;
    cpu_seconds = static_cast<double>(t.own + t.started) / tick;
  }
};

// Measures `root` between the lines "…start" and "…done…" of a trace; counts
// the bar's snapshots in between.
std::optional<Run> measure(pid_t root, Tail& trace, const std::string& start, const std::string& done,
                           std::chrono::seconds limit) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> began;
  Ticks ticks0;
  Run run;
  while (Clock::now() < deadline) {
    for (const auto& line : trace.lines()) {
      if (!began && line.find(start) != std::string::npos) {
        ticks0 = tree_ticks(root);
        began = Clock::now();
      } else if (began && line.find("probe:voicebar:snapshot:") != std::string::npos) {
        ++run.bar_snapshots;
      } else if (began && line.find(done) != std::string::npos) {
        run.took(tree_ticks(root) - ticks0, tick);
        run.seconds = std::chrono::duration<double>(Clock::now() - *began).count();
        return run;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Measures `root` for a fixed time from now; counts the bar's snapshots.
Run measure_for(pid_t root, Tail& trace, std::chrono::seconds span) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  (void)trace.lines();
  Run run;
  const Ticks ticks0 = tree_ticks(root);
  const auto began = Clock::now();
  std::this_thread::sleep_for(span);
  run.took(tree_ticks(root) - ticks0, tick);
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (const auto& line : trace.lines()) {
    if (line.find("probe:voicebar:snapshot:") != std::string::npos) ++run.bar_snapshots;
  }
  return run;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "voicebar_cpu_bench: %s\n", why.c_str());
  return 1;
}

// The highest rate whose share of one core stayed under the limit, or 0.
int highest_under(const std::vector<Run>& runs, double limit) {
  int best = 0;
  for (const auto& r : runs) {
    if (r.rate > 0 && r.share() < limit) best = std::max(best, r.rate);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--bare-bar") {
    return run_bare(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argc >= 6 && std::string(argv[5]) == "poll");
  }
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<int> rates;
  for (int i = 2; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {1, 2, 5, 10, 20, 40, 80};
  rates.insert(rates.begin(), 0);  // the idle figure first

  if (auto missing = kiv::testing::DictationRig::missing_prerequisite(); !missing.empty()) return fail(missing);
  char self_buf[4096];
  ssize_t n = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (n <= 0) return fail("cannot find myself");
  const std::string self(self_buf, static_cast<std::size_t>(n));
  const std::string kiv = std::string(KIV_BINARY_DIR) + "/desktop/kiv";

  const auto dir = fs::path(KIV_BINARY_DIR) / "bench-dirs" / "voicebar_cpu";
  fs::remove_all(dir);
  std::vector<Run> program_runs, bare_runs, twin_runs;
  {
    kiv::testing::DictationRig rig(dir);
    if (auto e = rig.write_settings(); !e.empty()) return fail(e);
    if (auto e = rig.start_fixture(); !e.empty()) return fail(e);
    if (auto e = rig.start_program(); !e.empty()) return fail(e);

    // A tone swelling a little more than once a second, long enough for
    // every rate.
    const fs::path tone = dir / "tone.wav";
    const int total = static_cast<int>(rates.size()) * (seconds + 10) + 30;
    const std::string make = "sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth " + std::to_string(total) +
                             " sine 330 tremolo 1.3 90 vol 0.5 2>/dev/null";
    if (std::system(make.c_str()) != 0) return fail("sox could not make the tone");
    rig.press_record_chord();
    if (!rig.wait_recording_stream(true) || !rig.wait_phase({"listening"})) return fail("never listening");
    pid_t player = spawn({"paplay", "-d", "micfeed", tone.string()}, dir / "paplay.log");
    if (player <= 0) return fail("paplay did not start");
    if (!rig.wait_snapshot([](const kiv::json::Value& s) { return s.value("level", 0.0) > 0.01; }, true, 60s)) {
      stop(player);
      return fail("the bar never saw a level");
    }

    Tail trace(dir / "report.json.trace");
    (void)trace.lines();
    for (int rate : rates) {
      std::optional<Run> r;
      if (rate == 0) {
        // No events: the bar's own polling while the dictation listens.
        r = measure_for(rig.program_pid(), trace, std::chrono::seconds(seconds));
      } else {
        pid_t launch =
            spawn({kiv, "--autostart", "probe:session-events:" + std::to_string(rate) + ":" + std::to_string(seconds)},
                  dir / "launches.log");
        if (launch <= 0) return fail("could not hand the events over");
        ::waitpid(launch, nullptr, 0);
        r = measure(rig.program_pid(), trace, "probe:session-events:start", "probe:session-events:done",
                    std::chrono::seconds(seconds + 60));
      }
      if (!r) {
        stop(player);
        return fail("the program's run at " + std::to_string(rate) + " events/s did not end:\n" + rig.program_log());
      }
      r->rate = rate;
      r->events = static_cast<long>(rate) * seconds;
      program_runs.push_back(*r);
      std::fprintf(stderr, "program %3d/s: %.1f %% of a core, %ld bar snapshots\n", rate, r->share(), r->bar_snapshots);
      // Let the queue of a fast rate drain before the next one.
      std::this_thread::sleep_for(2s);
    }
    auto last = rig.snapshots();
    stop(player);
    if (last.empty() || last.back()["session"].value("phase", "") != "listening") {
      return fail("the dictation stopped listening during the runs");
    }
  }

  for (bool polls : {false, true}) {
    const std::string kind = polls ? "twin" : "bare";
    for (int rate : rates) {
      const fs::path bare_trace = dir / (kind + "-" + std::to_string(rate) + ".trace");
      std::vector<std::string> args{self, "--bare-bar", bare_trace.string(), std::to_string(rate),
                                    std::to_string(seconds)};
      if (polls) args.push_back("poll");
      pid_t bare = spawn(args, dir / (kind + ".log"));
      if (bare <= 0) return fail("the " + kind + " program did not start");
      Tail trace(bare_trace);
      auto r = measure(bare, trace, "start", "done", std::chrono::seconds(seconds + 90));
      stop(bare);
      if (!r) return fail("the " + kind + " program's run at " + std::to_string(rate) + " events/s did not end");
      r->rate = rate;
      r->events = static_cast<long>(rate) * seconds;
      if (!polls) r->bar_snapshots = r->events;
      (polls ? twin_runs : bare_runs).push_back(*r);
      std::fprintf(stderr, "%s    %3d/s: %.1f %% of a core\n", kind.c_str(), rate, r->share());
    }
  }

  std::printf(
      "voice bar, %d s per rate; share of one core (user + system) of the program or the bare page with its web\n"
      "processes, and of its own process alone; per event for the bare page, per snapshot the bar received for kiv\n"
      "and for the bare page's polling twin\n",
      seconds);
  std::printf("%8s  %11s  %7s  %7s  %11s  %7s  %7s  %10s  %7s  %12s\n", "events/s", "snapshots/s", "kiv %", "(own)",
              "kiv ms/snap", "bare %", "(own)", "bare ms/ev", "twin %", "twin ms/snap");
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const Run& k = program_runs[i];
    const Run& b = bare_runs[i];
    const Run& w = twin_runs[i];
    auto per = [](const Run& r) {
      return r.bar_snapshots > 0 ? 1000.0 * r.cpu_seconds / static_cast<double>(r.bar_snapshots) : 0.0;
    };
    std::printf("%8d  %11.1f  %7.1f  %7.1f  %11.2f  %7.1f  %7.1f  %10.2f  %7.1f  %12.2f\n", k.rate,
                static_cast<double>(k.bar_snapshots) / k.seconds, k.share(), k.own_share(), per(k), b.share(),
                b.own_share(), per(b), w.share(), per(w));
  }
  const int kiv_best = highest_under(program_runs, 5.0), bare_best = highest_under(bare_runs, 5.0),
            twin_best = highest_under(twin_runs, 5.0);
  auto best = [](int rate) { return rate > 0 ? std::to_string(rate) + " events/s" : std::string("none tested"); };
  std::printf("highest rate under 5 %% of one core: kiv %s, bare page %s", best(kiv_best).c_str(),
              best(bare_best).c_str());
  if (bare_best > 0) std::printf(", ratio %.2f (target at least 0.67)", static_cast<double>(kiv_best) / bare_best);
  std::printf("; polling twin %s\n", best(twin_best).c_str());
  // Without events: what the bar's own poll costs, against the twin's.
  if (!program_runs.empty() && !twin_runs.empty()) {
    std::printf("without events: kiv %.1f %%, polling twin %.1f %% of one core\n", program_runs[0].share(),
                twin_runs[0].share());
  }
  return 0;
}
