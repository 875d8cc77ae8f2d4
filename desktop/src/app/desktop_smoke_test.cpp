// End-to-end run of the real program on the test desktop: both windows load
// their page, a page call reaches a command and gets its answer, an event
// reaches both pages, a second launch is handed over, and a screenshot of
// the screen is kept in the build folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "context/build_info.hpp"
#include "core/base/json.hpp"
#include "store/database.hpp"
#include "store/results.hpp"

extern char** environ;

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
};

// Whether a visible window with exactly this title is on the screen.
bool visible_window(const std::string& title) {
  std::string cmd = "xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Standard output of a shell command.
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The on-screen rectangle of the visible window with exactly this title.
std::optional<Rect> window_rect(const std::string& title) {
  std::string id = output_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  if (id.empty()) return std::nullopt;
  std::string info = output_of("xwininfo -id " + id + " 2>/dev/null");
  auto field = [&](std::string_view name) -> std::optional<int> {
    auto at = info.find(name);
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(info.c_str() + at + name.size());
  };
  auto x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  auto w = field("Width:"), h = field("Height:");
  if (!x || !y || !w || !h) return std::nullopt;
  return Rect{*x, *y, *w, *h};
}

class DesktopSmoke : public ::testing::Test {
 protected:
  fs::path root = fs::path(KIV_BINARY_DIR) / "desktop-smoke";
  fs::path binary = fs::path(KIV_BINARY_DIR) / "desktop" / "kiv";
  std::map<std::string, std::string> env;
  pid_t primary = -1;
  std::vector<pid_t> stand_ins;

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-desktop.sh)";
    fs::remove_all(root);
    for (const char* d : {"home", "data", "config", "cache", "run"}) fs::create_directories(root / d);
    ::chmod((root / "run").c_str(), 0700);
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["HOME"] = (root / "home").string();
    env["XDG_DATA_HOME"] = (root / "data").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    env["XDG_CACHE_HOME"] = (root / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root / "run").string();
    env["KIV_TEST_PROBE"] = "1";
  }

  void TearDown() override {
    if (primary > 0) {
      ::kill(primary, SIGTERM);
      wait_exit(primary, 20s);
    }
    for (pid_t helper : stand_ins) {
      ::kill(helper, SIGTERM);
      wait_exit(helper, 20s);
    }
  }

  pid_t spawn(const std::vector<std::string>& args, const std::string& log) { return spawn_program(binary, args, log); }

  // Starts a stand-in service from app/testing/ (it goes with the test,
  // whatever its outcome) and waits until it says it is ready.
  ::testing::AssertionResult start_stand_in(const std::string& script, const std::vector<std::string>& args,
                                            const std::string& log_name) {
    std::vector<std::string> all{std::string(KIV_SOURCE_DIR) + "/desktop/src/app/testing/" + script};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn_program("/usr/bin/python3", all, log_name);
    if (pid <= 0) return ::testing::AssertionFailure() << "could not start " << script;
    stand_ins.push_back(pid);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (log(log_name).find("\"ready\"") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << log(log_name);
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionSuccess();
  }

  pid_t spawn_program(const fs::path& path, const std::vector<std::string>& args, const std::string& log) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv;
    std::string program = path.string();
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (root / log).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Exit code, or -1 when the deadline passed.
  static int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::vector<std::string> stages() {
    std::vector<std::string> out;
    std::ifstream in(root / "report.json.trace");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v && v->is_object() && v->contains("stage")) out.push_back((*v)["stage"].get<std::string>());
    }
    return out;
  }

  bool has_stage(const std::vector<std::string>& s, std::string_view stage) {
    return std::find(s.begin(), s.end(), stage) != s.end();
  }

  // Polls the trace until `done` holds or the deadline passes.
  bool wait_trace(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(stages())) return true;
      if (primary > 0 && ::waitpid(primary, nullptr, WNOHANG) == primary) {
        primary = -1;
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The latest rectangles a page reported for its buttons, by key (an id as
  // "#id", a page link as "page:name", the drag area as "drag", others as
  // ".class" or ".class:data-id").
  std::map<std::string, Rect> page_rects(const std::string& label) {
    std::map<std::string, Rect> out;
    const std::string prefix = "probe:" + label + ":rects:";
    auto all = stages();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!it->starts_with(prefix)) continue;
      auto v = json::parse(it->substr(prefix.size()));
      if (!v || !v->is_object() || !v->contains("at")) break;
      for (auto e = (*v)["at"].begin(); e != (*v)["at"].end(); ++e) {
        const auto& r = e.value();
        out[e.key()] = Rect{r[0].get<int>(), r[1].get<int>(), r[2].get<int>(), r[3].get<int>()};
      }
      break;
    }
    return out;
  }

  std::optional<Rect> wait_button(const std::string& label, const std::string& key, std::chrono::seconds limit) {
    std::optional<Rect> found;
    wait_trace(
        [&](const std::vector<std::string>&) {
          auto rects = page_rects(label);
          if (auto it = rects.find(key); it != rects.end()) found = it->second;
          return found.has_value();
        },
        limit);
    return found;
  }

  // Clicks the middle of a page's button with the real pointer.
  ::testing::AssertionResult click(const std::string& title, const std::string& label, const std::string& key) {
    auto button = wait_button(label, key, 60s);
    if (!button) return ::testing::AssertionFailure() << "no button " << key << " on " << label;
    // A window the program has just shown (after a restart, say) may not be
    // mapped by the window manager yet.
    auto window = window_rect(title);
    for (auto end = std::chrono::steady_clock::now() + 30s; !window && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
      window = window_rect(title);
    }
    if (!window) return ::testing::AssertionFailure() << "no window " << title;
    std::string cmd = fmt_click(window->x + button->x + button->w / 2, window->y + button->y + button->h / 2);
    if (std::system(cmd.c_str()) != 0) return ::testing::AssertionFailure() << cmd;
    return ::testing::AssertionSuccess();
  }

  static std::string fmt_click(int x, int y) {
    return "xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1";
  }

  // Lines a helper program printed, once `done` holds for them.
  bool wait_output(const std::string& file, const std::function<bool(const std::string&)>& done,
                   std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done(log(file))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void screenshot(const std::string& name) {
    fs::path shot = fs::path(KIV_BINARY_DIR) / name;
    std::string cmd = "import -window root '" + shot.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string log(const std::string& name) {
    std::ifstream in(root / name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(DesktopSmoke, StartsLoadsBothPagesServesCallsEventsAndSecondLaunch) {
  primary = spawn({"--smoke-test", (root / "report.json").string()}, "primary.log");
  ASSERT_GT(primary, 0);

  auto ready = [this](const std::vector<std::string>& s) {
    int reports = 0;
    for (const auto& st : s) {
      auto v = json::parse(st);
      if (v && v->is_object() && v->value("api", "") == "object" && v->value("app", 0) == 1) ++reports;
    }
    return reports == 2 && has_stage(s, "page:main:Started") && has_stage(s, "page:main:Finished") &&
           has_stage(s, "page:voicebar:Started") && has_stage(s, "page:voicebar:Finished") &&
           has_stage(s, "probe:main:answer:null") && has_stage(s, "probe:voicebar:answer:null") &&
           has_stage(s, "probe:main:event:session-updated:null") &&
           has_stage(s, "probe:voicebar:event:session-updated:null");
  };
  ASSERT_TRUE(wait_trace(ready, 90s)) << "trace:\n"
                                      <<
      [&] {
        std::string t;
        for (auto& s : stages()) t += s + "\n";
        return t;
      }() << "log:\n" << log("primary.log");

  // A process mode runs on its own even while the application runs.
  pid_t version = spawn({"--version"}, "version.log");
  ASSERT_EQ(wait_exit(version, 30s), 0);
  EXPECT_NE(log("version.log").find("\"bundle\":\"app.zenmar.windows\""), std::string::npos);

  // A second launch hands over its arguments and ends with exit code 0.
  pid_t second = spawn({"open", "two words"}, "second.log");
  ASSERT_EQ(wait_exit(second, 30s), 0) << log("second.log");
  pid_t autostart = spawn({"--autostart"}, "autostart.log");
  ASSERT_EQ(wait_exit(autostart, 30s), 0) << log("autostart.log");
  std::string expected_args = json::write(json::Value(std::vector<std::string>{binary.string(), "open", "two words"}));
  auto handed = [&](const std::vector<std::string>& s) {
    int n = 0;
    bool args_seen = false;
    for (const auto& st : s) {
      if (!st.starts_with("probe:second-instance:")) continue;
      ++n;
      auto v = json::parse(st.substr(std::string_view("probe:second-instance:").size()));
      if (v && json::write((*v)["args"]) == expected_args && (*v)["cwd"] == fs::current_path().string()) {
        args_seen = true;
      }
    }
    return n == 2 && args_seen;
  };
  ASSERT_TRUE(wait_trace(handed, 30s));
  EXPECT_EQ(::waitpid(primary, nullptr, WNOHANG), 0) << "the running instance must keep running";

  // Keep a picture of the screen for the CI artefacts.
  fs::path shot = fs::path(KIV_BINARY_DIR) / "desktop-smoke.png";
  fs::remove(shot);
  std::string cmd = "import -window root '" + shot.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_GT(fs::file_size(shot), 1000u);

  // A termination request ends the program cleanly (under the sanitizers
  // this also checks its exit for leaks).
  ASSERT_EQ(::kill(primary, SIGTERM), 0);
  EXPECT_EQ(wait_exit(primary, 60s), 0) << log("primary.log");
  primary = -1;
}

// The tray menu, read and clicked through a stand-in tray host on the bus.
TEST_F(DesktopSmoke, TrayMenuQuitEndsTheProgramWithExitCodeZero) {
  ASSERT_TRUE(start_stand_in("fake_tray_host.py", {"退出"}, "tray-host.log"));
  auto host_output = [&] { return log("tray-host.log"); };

  primary = spawn({"--smoke-test", (root / "report.json").string()}, "primary.log");
  ASSERT_GT(primary, 0);
  // A loaded machine may take long to start the program and its web views.
  int code = wait_exit(primary, 180s);
  if (code != -1) primary = -1;
  ASSERT_EQ(code, 0) << host_output() << log("primary.log");
  // In the UI's language (Chinese by default); nothing records, so there is
  // nothing to cancel.
  EXPECT_NE(host_output().find(R"({"labels": ["打开 Kiv", "取消录音", "退出"], "enabled": [true, false, true]})"),
            std::string::npos)
      << host_output();
}

// Without a session bus there is no tray, and the program runs and ends as
// usual all the same.
TEST_F(DesktopSmoke, WithoutASessionBusRunsWithoutATray) {
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "no-bus").string();
  primary = spawn({"--smoke-test", (root / "report.json").string()}, "primary.log");
  ASSERT_GT(primary, 0);
  auto loaded = [this](const std::vector<std::string>& s) {
    return has_stage(s, "page:main:Finished") && has_stage(s, "page:voicebar:Finished") &&
           std::any_of(s.begin(), s.end(), [](const std::string& st) { return st.starts_with("tray:"); });
  };
  ASSERT_TRUE(wait_trace(loaded, 180s)) << log("primary.log");
  EXPECT_TRUE(has_stage(stages(), "tray:tray unavailable: Could not connect: No such file or directory"))
      << log("primary.log");
  ASSERT_EQ(::kill(primary, SIGTERM), 0);
  EXPECT_EQ(wait_exit(primary, 60s), 0) << log("primary.log");
  primary = -1;
}

TEST_F(DesktopSmoke, AutostartStaysHiddenUntilASecondLaunchShowsIt) {
  primary = spawn({"--autostart", "--smoke-test", (root / "report.json").string()}, "primary.log");
  ASSERT_GT(primary, 0);
  auto loaded = [this](const std::vector<std::string>& s) {
    return has_stage(s, "page:main:Finished") && has_stage(s, "page:voicebar:Finished");
  };
  ASSERT_TRUE(wait_trace(loaded, 90s)) << log("primary.log");
  // The readiness report's checks show the bar for a moment and hide it
  // again; the main window stays hidden throughout.
  ASSERT_TRUE(wait_output(
      "report.json", [](const std::string& r) { return r.ends_with("}"); }, 90s))
      << log("primary.log");
  EXPECT_FALSE(visible_window("Kiv"));
  const auto bar_gone = std::chrono::steady_clock::now() + 30s;
  while (visible_window("Kiv Voice Bar") && std::chrono::steady_clock::now() < bar_gone) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(visible_window("Kiv Voice Bar"));

  pid_t again = spawn({"--autostart"}, "again.log");
  ASSERT_EQ(wait_exit(again, 30s), 0);
  // The running instance has taken the launch in and left the window alone.
  ASSERT_TRUE(wait_trace(
      [](const std::vector<std::string>& s) {
        return std::any_of(s.begin(), s.end(),
                           [](const std::string& st) { return st.starts_with("probe:second-instance:"); });
      },
      30s));
  EXPECT_FALSE(visible_window("Kiv"));
  pid_t open = spawn({}, "open.log");
  ASSERT_EQ(wait_exit(open, 30s), 0);
  // The window manager maps a window in steps: wait until it reads visible
  // on two polls in a row.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  int seen = 0;
  while (seen < 2 && std::chrono::steady_clock::now() < deadline) {
    seen = visible_window("Kiv") ? seen + 1 : 0;
    if (seen < 2) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, 2) << "the main window did not stay shown";
  EXPECT_FALSE(visible_window("Kiv Voice Bar"));
}

// The real pointer on the real pages of a program with a stored history:
// a history copy reaches the clipboard, "show application" reaches the file
// manager, and a restart comes back with its history and still takes a
// second launch.
TEST_F(DesktopSmoke, ClicksReachTheClipboardTheFileManagerAndTheRestart) {
  const std::string text = "剪贴板 “copy” ✓";
  std::int64_t id = 0;
  {
    fs::path folder = root / "data" / kAppIdentifier;
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    auto db = open_store(folder);
    ASSERT_TRUE(db) << db.error();
    ResultRecord record;
    record.created = static_cast<std::int64_t>(std::time(nullptr));
    record.original = text;
    record.text = text;
    auto stored = insert_result(*db, record);
    ASSERT_TRUE(stored) << stored.error();
    id = stored->id;
  }

  ASSERT_TRUE(start_stand_in("fake_file_manager.py", {}, "file-manager.log"));

  primary = spawn({"--smoke-test", (root / "report.json").string()}, "primary.log");
  ASSERT_GT(primary, 0);
  auto loaded = [this](int runs) {
    return [this, runs](const std::vector<std::string>& s) {
      return std::count(s.begin(), s.end(), "probe:main:ready") == runs &&
             std::count(s.begin(), s.end(), "probe:voicebar:ready") == runs;
    };
  };
  ASSERT_TRUE(wait_trace(loaded(1), 120s)) << log("primary.log");

  // History: the stored result's copy button puts its text on the clipboard.
  ASSERT_TRUE(click("Kiv", "main", "page:history"));
  ASSERT_TRUE(click("Kiv", "main", ".history-copy:" + std::to_string(id)));
  std::string clip;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((clip = output_of("xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null")) != text &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(clip, text);
  screenshot("desktop-clicks-history.png");

  // Settings: "show application" asks the file manager for the executable.
  ASSERT_TRUE(click("Kiv", "main", "page:settings"));
  auto reveal = wait_button("main", "#reveal-app", 60s);
  ASSERT_TRUE(reveal);
  // Scroll until the button is inside the view and stays where it is (the
  // page scrolls smoothly and may draw itself again meanwhile); a click that
  // landed while it moved is made again.
  auto window = window_rect("Kiv");
  ASSERT_TRUE(window);
  auto in_view = [&](const std::vector<std::string>&) {
    auto now = page_rects("main");
    auto it = now.find("#reveal-app");
    return it != now.end() && it->second.y >= 0 && it->second.y + it->second.h < window->h;
  };
  std::string uri = "file://" + fs::canonical(binary).string();
  auto revealed = [&](const std::string& o) {
    return o.find(R"({"method": "ShowItems", "uris": [")" + uri + R"("], "startup": ""})") != o.npos;
  };
  for (int attempt = 0; attempt < 5 && !revealed(log("file-manager.log")); ++attempt) {
    for (int i = 0; i < 10 && !in_view({}); ++i) {
      std::string wheel = "xdotool mousemove --sync " + std::to_string(window->x + window->w / 2) + " " +
                          std::to_string(window->y + window->h / 2) + " click --repeat 10 --delay 20 5";
      ASSERT_EQ(std::system(wheel.c_str()), 0);
      wait_trace(in_view, 10s);
    }
    std::optional<Rect> still;
    int same = 0;
    wait_trace(
        [&](const std::vector<std::string>&) {
          auto now = page_rects("main")["#reveal-app"];
          same = still && *still == now ? same + 1 : 0;
          still = now;
          return same >= 10;
        },
        30s);
    ASSERT_TRUE(click("Kiv", "main", "#reveal-app"));
    wait_output("file-manager.log", revealed, 20s);
  }
  EXPECT_TRUE(revealed(log("file-manager.log"))) << log("file-manager.log");

  // A restart comes back with its history and still takes a second launch.
  pid_t restart = spawn({"probe:restart"}, "restart.log");
  ASSERT_EQ(wait_exit(restart, 30s), 0) << log("restart.log");
  ASSERT_TRUE(wait_trace(loaded(2), 120s)) << log("primary.log");
  EXPECT_EQ(::waitpid(primary, nullptr, WNOHANG), 0) << "the program must run on after its restart";
  ASSERT_TRUE(click("Kiv", "main", "page:history"));
  EXPECT_TRUE(wait_button("main", ".history-copy:" + std::to_string(id), 60s));
  auto handovers = [](const std::vector<std::string>& s) {
    return std::count_if(s.begin(), s.end(),
                         [](const std::string& st) { return st.starts_with("probe:second-instance:"); });
  };
  auto before = handovers(stages());
  pid_t again = spawn({"again"}, "again.log");
  ASSERT_EQ(wait_exit(again, 30s), 0) << log("again.log");
  EXPECT_TRUE(wait_trace([&](const std::vector<std::string>& s) { return handovers(s) == before + 1; }, 30s));
  screenshot("desktop-clicks-restarted.png");

  ASSERT_EQ(::kill(primary, SIGTERM), 0);
  EXPECT_EQ(wait_exit(primary, 60s), 0) << log("primary.log");
  primary = -1;
}

}  // namespace
}  // namespace kiv
