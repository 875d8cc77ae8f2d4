// Processor time of the voice bar, in the real program against its floor (a
// plain GTK window drawing the same bar with cairo, scripts/voicebar-floor.c)
// and a bare WebKitGTK page with the old animated wave (inside
// scripts/with-desktop.sh; scripts/bench-voicebar.sh builds the floor and
// runs this).
//
// The program runs a dictation into a GTK window of our own with a tone in
// the virtual microphone, so its bar shows the live seven-bar wave, and its
// native side sends "session-updated" at the given rates (the test hook's
// "probe:session-events"); each event makes the bar ask for a snapshot (the
// main window, hidden in the tray, only notes it).
// Then the recording stops with the transcription held, so the bar thinks.
// The floor draws the wave with new heights every 90 ms plus one per event,
// eased over 0.08 s, then the pulse. The bare program shows one transparent
// 380x74 window with the pill and the wave with its 0.08 s height transition
// and receives as many snapshots as the bar polls plus one per event, pushed
// into the page.
// Each round runs the program, the floor and the bare page one after the
// other, so the machine's load falls on all of them alike. For each state:
// the processor time (user + system) of the program and every process it
// started, from /proc, as a share of one core, and the X server's share over
// the same span; median and spread over the rounds.
//
//   voicebar_cpu_bench <floor-program> [seconds-per-rate] [rounds] [rate...]
//   voicebar_cpu_bench --bare-bar <trace-file> <rate> <seconds>   (started by the above)
#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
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

struct Bare {
  std::string trace;
  WebKitWebView* view = nullptr;
  int rate = 0;
  int seconds = 0;
  int total = 0;
  int sent = 0;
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
  std::string script = "window.update(" + bare_snapshot(b->sent, seconds) + ");";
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

void bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(1000, bare_begin, data);
}

int run_bare(const char* trace, int rate, int seconds) {
  gtk_init(nullptr, nullptr);
  static Bare bare;
  bare.trace = trace;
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
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  bare.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(bare_loaded), &bare);
  gtk_container_add(GTK_CONTAINER(w), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, "about:blank");
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}

// ---- measuring ----

// User and system clock ticks of one process, or 0 when it is gone.
long long process_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state (3) … utime (14), stime (15).
  std::vector<std::string> fields;
  std::string rest = line.substr(close + 2);
  for (std::size_t at = 0; at <= rest.size();) {
    auto space = rest.find(' ', at);
    if (space == std::string::npos) space = rest.size();
    fields.push_back(rest.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() <= 12) return 0;
  return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
}

// The X server of this desktop: the Xvfb that scripts/with-desktop.sh
// started beside the chain of processes that leads to us.
pid_t find_x_server() {
  auto parents = kiv::testing::process_parents();
  for (pid_t at = ::getpid(); at > 1;) {
    auto up = parents.find(at);
    if (up == parents.end()) break;
    at = up->second;
    for (auto [pid, ppid] : parents) {
      if (ppid != at) continue;
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "Xvfb") return pid;
    }
  }
  return -1;
}

pid_t x_server = -1;

// Clock ticks of a process (`own`), of everything it started (its web
// processes) and of the X server (`x`) at one moment.
struct Ticks {
  long long own = 0, started = 0, x = 0;
  Ticks operator-(const Ticks& o) const { return {own - o.own, started - o.started, x - o.x}; }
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
  for (pid_t pid : tree) (pid == root ? total.own : total.started) += process_ticks(pid);
  if (x_server > 0) total.x = process_ticks(x_server);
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
  double x_seconds = 0;    // the X server over the same span
  long bar_snapshots = 0;  // what the program's bar page received
  long events = 0;
  double share() const { return seconds > 0 ? 100.0 * cpu_seconds / seconds : 0; }
  double own_share() const { return seconds > 0 ? 100.0 * own_seconds / seconds : 0; }
  double x_share() const { return seconds > 0 ? 100.0 * x_seconds / seconds : 0; }
  void took(const Ticks& t, double tick) {
    own_seconds = static_cast<double>(t.own) / tick;
    x_seconds = static_cast<double>(t.x) / tick;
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

// The bar's own polls while a dictation runs (one 90 ms after the previous
// answer): the bare page receives as many snapshots besides the events.
constexpr int kPollsPerSecond = 11;

// One state of the bar: listening at a rate of session events, or thinking.
struct State {
  std::string name;
  int rate = 0;
  std::vector<Run> kiv, floor, bare;  // one run per round
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "median (min-max)" of a share over the rounds.
struct Spread {
  double mid = 0, low = 0, high = 0;
};
Spread spread(const std::vector<Run>& runs, bool with_x) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.share() + (with_x ? r.x_share() : 0));
  if (v.empty()) return {};
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}
std::string shown(const Spread& s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%5.1f (%.1f-%.1f)", s.mid, s.low, s.high);
  return buf;
}

// The program's share in each state of one round: listening at each rate,
// then thinking with the transcription held.
std::string run_program(const fs::path& dir, const std::string& kiv, int seconds, std::vector<State>& states) {
  fs::remove_all(dir);
  kiv::testing::DictationRig rig(dir);
  auto released = std::make_shared<std::atomic<bool>>(false);
  kiv::testing::ScriptedAnswer held = kiv::testing::json_answer(R"({"text":"a held answer"})");
  held.hold_until = [released] { return released->load(); };
  rig.server.always("/v1/audio/transcriptions", held);
  if (auto e = rig.write_settings(); !e.empty()) return e;
  if (auto e = rig.start_fixture(); !e.empty()) return e;
  if (auto e = rig.start_program(); !e.empty()) return e;

  // A tone swelling a little more than once a second, long enough for
  // every rate.
  const fs::path tone = dir / "tone.wav";
  const int total = static_cast<int>(states.size()) * (seconds + 10) + 30;
  const std::string make = "sox -n -r 48000 -c 2 -b 16 '" + tone.string() + "' synth " + std::to_string(total) +
                           " sine 330 tremolo 1.3 90 vol 0.5 2>/dev/null";
  if (std::system(make.c_str()) != 0) return "sox could not make the tone";
  rig.press_record_chord();
  if (!rig.wait_recording_stream(true) || !rig.wait_phase({"listening"})) return "never listening";
  pid_t player = spawn({"paplay", "-d", "micfeed", tone.string()}, dir / "paplay.log");
  if (player <= 0) return "paplay did not start";
  struct Ending {
    pid_t player;
    std::shared_ptr<std::atomic<bool>> released;
    ~Ending() {
      released->store(true);
      stop(player);
    }
  } ending{player, released};
  if (!rig.wait_snapshot([](const kiv::json::Value& s) { return s.value("level", 0.0) > 0.01; }, true, 60s)) {
    return "the bar never saw a level";
  }

  Tail trace(dir / "report.json.trace");
  (void)trace.lines();
  for (auto& state : states) {
    std::optional<Run> r;
    if (state.name == "thinking") {
      rig.press_record_chord();
      if (!rig.wait_phase({"processing"}, 60s)) return "the stopped dictation never waited for its transcript";
      std::this_thread::sleep_for(1s);
      r = measure_for(rig.program_pid(), trace, std::chrono::seconds(seconds));
      if (rig.snapshots().empty() || rig.snapshots().back()["session"].value("phase", "") != "processing") {
        return "the dictation stopped thinking during the run";
      }
    } else if (state.rate == 0) {
      // No events: the bar's own polling while the dictation listens.
      r = measure_for(rig.program_pid(), trace, std::chrono::seconds(seconds));
    } else {
      pid_t launch = spawn(
          {kiv, "--autostart", "probe:session-events:" + std::to_string(state.rate) + ":" + std::to_string(seconds)},
          dir / "launches.log");
      if (launch <= 0) return "could not hand the events over";
      ::waitpid(launch, nullptr, 0);
      r = measure(rig.program_pid(), trace, "probe:session-events:start", "probe:session-events:done",
                  std::chrono::seconds(seconds + 60));
      // Let the queue of a fast rate drain before the next one.
      std::this_thread::sleep_for(2s);
    }
    if (!r) return "the program's run " + state.name + " did not end:\n" + rig.program_log();
    r->rate = state.rate;
    state.kiv.push_back(*r);
    std::fprintf(stderr, "program %-14s %.1f %% of a core (its own process %.1f %%, X %.1f %%), %ld bar snapshots\n",
                 state.name.c_str(), r->share(), r->own_share(), r->x_share(), r->bar_snapshots);
    if (state.name != "thinking" &&
        (rig.snapshots().empty() || rig.snapshots().back()["session"].value("phase", "") != "listening")) {
      return "the dictation stopped listening during the runs";
    }
  }
  return "";
}

// One run of a reference program that writes "start" and "done" to its trace.
std::string run_reference(const std::string& kind, std::vector<std::string> args, const fs::path& trace_file,
                          int seconds, std::vector<Run>& runs) {
  std::error_code ec;
  fs::remove(trace_file, ec);
  pid_t pid = spawn(args, trace_file.parent_path() / (kind + ".log"));
  if (pid <= 0) return "the " + kind + " program did not start";
  Tail trace(trace_file);
  auto r = measure(pid, trace, "start", "done", std::chrono::seconds(seconds + 90));
  stop(pid);
  if (!r) return "the " + kind + " program's run did not end";
  runs.push_back(*r);
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--bare-bar") {
    return run_bare(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc < 2) return fail("usage: voicebar_cpu_bench <floor-program> [seconds-per-rate] [rounds] [rate...]");
  const std::string floor_program = argv[1];
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  std::vector<int> rates;
  for (int i = 4; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {10, 40};
  rates.insert(rates.begin(), 0);  // the bar's own polling first
  std::vector<State> states;
  for (int rate : rates) states.push_back({"listening " + std::to_string(rate) + "/s", rate, {}, {}, {}});
  states.push_back({"thinking", 0, {}, {}, {}});

  if (auto missing = kiv::testing::DictationRig::missing_prerequisite(); !missing.empty()) return fail(missing);
  x_server = find_x_server();
  if (x_server <= 0) return fail("cannot find the desktop's X server (run inside scripts/with-desktop.sh)");
  char self_buf[4096];
  ssize_t n = readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  if (n <= 0) return fail("cannot find myself");
  const std::string self(self_buf, static_cast<std::size_t>(n));
  const std::string kiv = std::string(KIV_BINARY_DIR) + "/desktop/kiv";
  const auto dir = fs::path(KIV_BINARY_DIR) / "bench-dirs" / "voicebar_cpu";

  for (int round = 1; round <= rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round, rounds);
    if (auto e = run_program(dir / "program", kiv, seconds, states); !e.empty()) return fail(e);
    const fs::path refs = dir / "references";
    fs::create_directories(refs);
    for (auto& state : states) {
      const bool thinking = state.name == "thinking";
      if (auto e = run_reference("floor",
                                 {floor_program, thinking ? "pulse" : "listen", std::to_string(seconds),
                                  std::to_string(state.rate), (refs / "floor.trace").string()},
                                 refs / "floor.trace", seconds, state.floor);
          !e.empty()) {
        return fail(e);
      }
      if (!thinking) {
        if (auto e = run_reference("bare",
                                   {self, "--bare-bar", (refs / "bare.trace").string(),
                                    std::to_string(state.rate + kPollsPerSecond), std::to_string(seconds)},
                                   refs / "bare.trace", seconds, state.bare);
            !e.empty()) {
          return fail(e);
        }
      }
      std::fprintf(stderr, "floor   %-14s %.1f %% (X %.1f %%); bare page %.1f %% (X %.1f %%)\n", state.name.c_str(),
                   state.floor.back().share(), state.floor.back().x_share(),
                   state.bare.empty() ? 0.0 : state.bare.back().share(),
                   state.bare.empty() ? 0.0 : state.bare.back().x_share());
    }
  }

  std::printf(
      "voice bar, %d s per state, %d rounds, the program, its floor (a GTK window drawing the bar with cairo) and a\n"
      "bare WebKitGTK page with the wave's 0.08 s height transition run one after the other in each round; share of\n"
      "one core (user + system) of each with the processes it started, then with the X server's share added;\n"
      "median (lowest-highest) over the rounds\n",
      seconds, rounds);
  std::printf("%-14s  %-18s  %-18s  %-18s  %-18s  %-18s  %-18s\n", "state", "kiv %", "kiv + X %", "floor %",
              "floor + X %", "bare page %", "bare + X %");
  for (const auto& s : states) {
    std::printf("%-14s  %-18s  %-18s  %-18s  %-18s  %-18s  %-18s\n", s.name.c_str(),
                shown(spread(s.kiv, false)).c_str(), shown(spread(s.kiv, true)).c_str(),
                shown(spread(s.floor, false)).c_str(), shown(spread(s.floor, true)).c_str(),
                s.bare.empty() ? "-" : shown(spread(s.bare, false)).c_str(),
                s.bare.empty() ? "-" : shown(spread(s.bare, true)).c_str());
  }
  // A verdict for every state: the program with the X server against the
  // floor with the X server, target at most twice.
  for (const auto& s : states) {
    const double k = spread(s.kiv, true).mid, f = spread(s.floor, true).mid;
    const double ratio = f > 0 ? k / f : 0;
    std::printf("verdict %-14s kiv %.1f %% against the floor's %.1f %% (both with the X server): %.2fx, %s\n",
                s.name.c_str(), k, f, ratio,
                f <= 0         ? "no floor measured"
                : ratio <= 2.0 ? "within the target of 2x"
                               : "above the target of 2x");
  }
  return 0;
}
