/*
 * Writes the evidence of a self-test run and works out where it belongs. append_stage_trace()
 * takes the output path from the arguments and leaves the file work to append_json_line(), which
 * opens and closes the file for each line and so shares no state between threads.
 */
#include "context/stage_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include "core/base/json.hpp"

#include "base/files.hpp"

namespace kiv {

void append_json_line(const std::string& path, const json::Value& value) {
  const std::string line = json::write(value) + "\n";
  int fd;
  // A signal can interrupt the call before it takes effect; only that failure is retried.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  // One write for the whole line: O_APPEND places it at the end atomically.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void append_stage_trace(const ArgumentList& args, std::string_view stage) {
  auto report = value_after(args, "--smoke-test");
  if (!report) return;
  json::Value line = json::Value::object();
  line["stage"] = std::string(stage);
  append_json_line(*report + ".trace", line);
}

Result<std::string> diagnostic_directory(const ArgumentList& args) {
  if (!has_argument(args, "--verify-ui")) return std::unexpected(std::string("Diagnostic only"));
  auto output = value_after(args, "--smoke-test");
  if (!output) return std::unexpected(std::string("Missing diagnostic path"));
  const std::string& path = *output;
  const bool rooted = !path.empty() && path.front() == '/';
  // Empty parts are dropped, so repeated and trailing slashes do not count: "a/b/" and "a//b" both
  // give a, b and the parent "a".
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::unexpected(std::string("Invalid path"));
  std::string parent = rooted ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // The root already ends in a slash, so "/tmp/x/out.json" grows from "/" to "/tmp" and then
    // "/tmp/x", without a doubled slash.
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[i];
  }
  return parent;
}

void push_probe_check(json::Value& checks, std::string name, bool passed) {
  json::Value check = json::Value::object();
  check["name"] = std::move(name);
  check["passed"] = passed;
  checks.push_back(std::move(check));
}

}  // namespace kiv
