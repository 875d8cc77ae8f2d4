#pragma once
// Process modes: short runs that do one job, print one result and end the
// process with exit code 0, 2 (bad argument) or 3 (the work failed).
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/arguments.hpp"
#include "context/mode_io.hpp"

namespace kiv {

using ModeHandler = std::function<int(const ArgumentList&, ModeIo&)>;

struct ProcessMode {
  std::string_view option;
  ModeHandler run;
};

// The modes in the order they are looked for.
const std::vector<ProcessMode>& process_modes();

// Runs the first mode whose option is present; answers its exit code, or
// nullopt when no mode option is present.
std::optional<int> run_process_mode(const ArgumentList& args, ModeIo& io);

// The two build-information modes.
int run_version_mode(const ArgumentList& args, ModeIo& io);
int run_build_info_mode(const ArgumentList& args, ModeIo& io);

// The hosted trial service's modes: enrolment after consent, the check with
// a WAV fixture, and installing a device credential from standard input.
int run_activate_trial_mode(const ArgumentList& args, ModeIo& io);
int run_verify_trial_fixture_mode(const ArgumentList& args, ModeIo& io);
int run_provision_trial_mode(const ArgumentList& args, ModeIo& io);

// Writes the whole text to path (created or truncated), retrying interrupted
// writes.
bool write_file_fully(const std::string& path, std::string_view text);

}  // namespace kiv
