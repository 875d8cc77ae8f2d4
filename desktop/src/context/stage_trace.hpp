#pragma once
// The evidence files of a self-test run. With "--smoke-test" P on the command
// line every stage is appended as one line {"stage": text} to the file P
// followed by ".trace". Without that option nothing is written; write
// problems are absorbed. Lines come from several threads at once: each is
// built whole, line feed included, and written by one append on a descriptor
// of its own, so concurrent lines never mix.
#include <string>
#include <string_view>

#include "context/arguments.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv {

void append_stage_trace(const ArgumentList& args, std::string_view stage);

// Appends one compact JSON line (keys in byte order) and a line feed to the
// file at `path`, created when missing; failures are ignored.
void append_json_line(const std::string& path, const json::Value& value);

// The folder holding the "--smoke-test" output, which the checking probes
// read from and write into: "Diagnostic only" without "--verify-ui",
// "Missing diagnostic path" without a value, "Invalid path" when the value
// has no parent. The parent is taken lexically; a bare file name gives the
// empty path, the working folder.
Result<std::string> diagnostic_directory(const ArgumentList& args);

// Appends {"name": name, "passed": passed} to a probe's check list.
void push_probe_check(json::Value& checks, std::string name, bool passed);

}  // namespace kiv
