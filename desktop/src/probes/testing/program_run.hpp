#pragma once
// The built program run by a test on the test desktop, in folders of its own
// (home, data, config, cache and a short private runtime folder), its output
// in "kiv.log" under the run's root. The run is stopped with SIGTERM when the
// object goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kiv::testing {

class ProgramRun {
 public:
  // Starts the program; `extra_env` is added to the test's own environment.
  ProgramRun(std::filesystem::path root, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& extra_env = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0; }
  // Polls `done` every 50 ms until it holds (true), the program ends or the
  // time is up (false).
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit);
  // Ends the program (SIGTERM, up to 20 s) and removes the runtime folder.
  void stop();
  // Starts the program once more with the run's environment, output to
  // "again.log": a second launch hands its arguments to the running program.
  // Answers its exit status, or -1 when it did not start or end in `limit`.
  int launch_again(const std::vector<std::string>& args, std::chrono::seconds limit);
  std::string log() const;

 private:
  pid_t spawn(const std::vector<std::string>& args, const std::string& log) const;

  std::filesystem::path root_;
  std::string runtime_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// The whole file, or the empty text.
std::string read_file(const std::filesystem::path& path);

// The variables of the test's own environment that change how the web engine
// draws ("WEBKIT_..."). A user sets none, and the program runs with the
// test's environment: a test that starts it asserts there are none.
std::vector<std::string> engine_overrides();

// The lines of a run's stage trace that tell of a page whose web process
// ended ("page:<label>:web process ..."), in order.
std::vector<std::string> web_process_ends(const std::filesystem::path& trace);

}  // namespace kiv::testing
