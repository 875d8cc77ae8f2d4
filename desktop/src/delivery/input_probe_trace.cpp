/*
 * Appends a JSON value as one line to the trace file, the report file, both or neither, as decided
 * by the command-line arguments alone.
 */
#include "delivery/input_probe_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kiv {

namespace {

// One append of the whole line, so lines of concurrent writers never mix.
void append_line(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

bool input_preview_or_live(const ArgumentList& args) {
  // The preview flags are tested first, so they win when the probe flag is given as well.
  if (has_argument(args, "--windows-paste-preview") || has_argument(args, "--windows-unicode-preview")) return true;
  return !has_argument(args, "--windows-input-probe");
}

bool input_preview_or_live() { return input_preview_or_live(process_arguments()); }

void append_input_probe_trace(const ArgumentList& args, const json::Value& value) {
  const bool probe_mode = has_argument(args, "--windows-input-probe");
  auto smoke = value_after(args, "--smoke-test");
  auto report = value_after(args, "--windows-input-report");
  if (!(probe_mode && smoke) && !(report && input_preview_or_live(args))) return;
  const std::string line = json::write(value) + "\n";
  // The two conditions are independent: probe and preview flags together, with both paths given,
  // write the same line to each file. The trace path is the smoke-test path plus a suffix, the
  // report path is used as given.
  if (probe_mode && smoke) append_line(*smoke + ".trace", line);
  if (report && input_preview_or_live(args)) append_line(*report, line);
}

void append_input_probe_trace(const json::Value& value) { append_input_probe_trace(process_arguments(), value); }

}  // namespace kiv
