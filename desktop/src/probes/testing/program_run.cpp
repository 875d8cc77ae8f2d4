/*
 * Starts the built program as a child process in its own folders, waits on it and ends it. The
 * constructor composes the environment once into `env_`, and later launches reuse it, so they meet
 * the same runtime folder until stop() removes it. `pid_` above zero stands for a child still to
 * be waited for; it goes back to -1 once a wait has seen the end, so stop() does not signal a
 * number the system may have given away since.
 */
#include "probes/testing/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/json.hpp"

extern char** environ;

namespace kiv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> engine_overrides() {
  std::vector<std::string> found;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    if (kv.starts_with("WEBKIT_")) found.emplace_back(kv.substr(0, kv.find('=')));
  }
  return found;
}

std::vector<std::string> web_process_ends(const fs::path& trace) {
  std::vector<std::string> found;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    // A line that is no JSON object with a text "stage" is skipped, so a half-written last line
    // does no harm.
    auto value = json::parse(line);
    if (!value || !value->is_object() || !(*value)["stage"].is_string()) continue;
    const auto stage = (*value)["stage"].get<std::string>();
    if (!stage.starts_with("page:")) continue;
    // The search starts behind "page:". In "page:a:web process x" the label ends at index 6, and
    // the 12 characters from index 7 are compared.
    const auto label_end = stage.find(':', 5);
    if (label_end != std::string::npos && stage.compare(label_end + 1, 12, "web process ") == 0) {
      found.push_back(stage);
    }
  }
  return found;
}

ProgramRun::ProgramRun(fs::path root, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& extra_env)
    : root_(std::move(root)) {
  for (const char* d : {"home", "data", "config", "cache"}) fs::create_directories(root_ / d);
  // The instance socket lives in the runtime folder: keep its path short.
  std::string run = "/tmp/kiv-probe-XXXXXX";
  // mkdtemp writes the folder's name over the X's in place. On failure nothing is spawned:
  // `runtime_` stays empty and started() is false.
  if (!::mkdtemp(run.data())) return;
  runtime_ = run;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  const std::pair<const char*, const char*> folders[] = {
      {"HOME", "home"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"},
  };
  for (const auto& [name, folder] : folders) env[name] = (root_ / folder).string();
  env["XDG_RUNTIME_DIR"] = runtime_;
  // Later writes win in the map: the run's folders replace inherited values, and `extra_env` can
  // replace both.
  for (const auto& [k, v] : extra_env) env[k] = v;
  for (const auto& [k, v] : env) env_.push_back(k + "=" + v);
  pid_ = spawn(args, (root_ / "kiv.log").string());
}

pid_t ProgramRun::spawn(const std::vector<std::string>& args, const std::string& log) const {
  std::string program = (fs::path(KIV_BINARY_DIR) / "desktop" / "kiv").string();
  // posix_spawn takes pointers to writable text, so the arguments are copied; the copy must not
  // change once pointers into it are taken.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = env_;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 must be opened before it is duplicated to 2. Both then share one file offset, so
  // output and errors do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int ProgramRun::launch_again(const std::vector<std::string>& args, std::chrono::seconds limit) {
  if (runtime_.empty()) return -1;
  // Opening a log truncates it, so a second launch needs a file other than "kiv.log".
  const pid_t pid = spawn(args, (root_ / "again.log").string());
  if (pid <= 0) return -1;
  int status = 0;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    // An end by signal answers -1, as a timeout does.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

ProgramRun::~ProgramRun() { stop(); }

bool ProgramRun::wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      // Asked once more, because the program may have met the condition just before it ended.
      return done();
    }
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

void ProgramRun::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    bool ended = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !ended && std::chrono::steady_clock::now() < end;) {
      ended = ::waitpid(pid_, nullptr, WNOHANG) != 0;
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!runtime_.empty()) {
    std::error_code ec;
    // The error code form reports a failed removal instead of throwing, which matters as the
    // destructor runs this.
    fs::remove_all(runtime_, ec);
    runtime_.clear();
  }
}

std::string ProgramRun::log() const { return read_file(root_ / "kiv.log"); }

}  // namespace kiv::testing
