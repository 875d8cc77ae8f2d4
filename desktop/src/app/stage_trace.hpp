#pragma once
// The stage trace of a self-test run: with "--smoke-test" and a report path
// on the command line every stage is appended as one line {"stage": text} to
// the report path followed by ".trace". Without that option nothing is
// written; write problems are absorbed.
#include <string_view>

#include "app/arguments.hpp"

namespace kiv {

void append_stage_trace(const ArgumentList& args, std::string_view stage);

}  // namespace kiv
