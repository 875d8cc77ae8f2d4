/*
 * Appends each stage as one JSON line beside the smoke-test report, opening and closing the file
 * per call under one process-wide lock, so lines from several threads stay whole.
 */
#include "app/stage_trace.hpp"

#include <fstream>
#include <mutex>

#include "core/base/json.hpp"

namespace kiv {

void append_stage_trace(const ArgumentList& args, std::string_view stage) {
  auto report = value_after(args, "--smoke-test");
  if (!report) return;
  static std::mutex mutex;
  json::Value line = json::Value::object();
  line["stage"] = std::string(stage);
  std::string text = json::write(line) + "\n";
  std::lock_guard lock(mutex);
  std::ofstream out(*report + ".trace", std::ios::binary | std::ios::app);
  out << text;
}

}  // namespace kiv
