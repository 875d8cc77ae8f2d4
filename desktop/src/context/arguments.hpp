#pragma once
// The process's command-line arguments, the program path first. Every option
// test compares whole arguments, exactly and case-sensitively, and looks at
// every element, the program path included.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"

namespace kiv {

using ArgumentList = std::vector<std::string>;

// Collects argv; an argument that is not valid UTF-8 is refused.
Result<ArgumentList> collect_arguments(int argc, const char* const* argv);

// The arguments this process was started with (set once by main).
const ArgumentList& process_arguments();
void set_process_arguments(ArgumentList args);

bool has_argument(const ArgumentList& args, std::string_view option);
// Position of the first argument equal to `option`.
std::optional<std::size_t> find_argument(const ArgumentList& args, std::string_view option);
// The argument right after the first occurrence of `option`.
std::optional<std::string> value_after(const ArgumentList& args, std::string_view option);

bool has_autostart_flag(const ArgumentList& args);
bool has_input_probe_flag(const ArgumentList& args);
struct SmokeTestFlag {
  bool present = false;
  std::size_t position = 0;
};
SmokeTestFlag has_smoke_test_flag(const ArgumentList& args);
// Reads the process arguments itself.
bool has_paste_preview_flag();

}  // namespace kiv
