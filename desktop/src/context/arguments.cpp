/*
 * Turns argv into checked strings, keeps one process-wide copy and answers questions about
 * options. The option tests rest on find_argument(), which takes the first whole match, so
 * "--smoke-testx" is not "--smoke-test". has_paste_preview_flag() reads the stored copy and is
 * false until set_process_arguments() has supplied the flag.
 */
#include "context/arguments.hpp"

#include <algorithm>
#include <mutex>

#include "core/base/utf8.hpp"

namespace kiv {

namespace {
std::mutex g_args_mutex;
ArgumentList g_args;
}  // namespace

Result<ArgumentList> collect_arguments(int argc, const char* const* argv) {
  ArgumentList out;
  out.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    // A string_view must not be built from a null pointer, so a null entry becomes an empty
    // argument and later positions stay unchanged.
    std::string_view a = argv[i] ? argv[i] : "";
    if (!utf8::is_valid(a)) return fail("invalid UTF-8 in command-line argument " + std::to_string(i));
    out.emplace_back(a);
  }
  return out;
}

const ArgumentList& process_arguments() {
  std::lock_guard lock(g_args_mutex);
  return g_args;
}

void set_process_arguments(ArgumentList args) {
  std::lock_guard lock(g_args_mutex);
  g_args = std::move(args);
}

std::optional<std::size_t> find_argument(const ArgumentList& args, std::string_view option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end()) return std::nullopt;
  return static_cast<std::size_t>(it - args.begin());
}

bool has_argument(const ArgumentList& args, std::string_view option) { return find_argument(args, option).has_value(); }

std::optional<std::string> value_after(const ArgumentList& args, std::string_view option) {
  auto pos = find_argument(args, option);
  // An option in last place has no value: with three arguments and the option at position 2, 2 + 1
  // reaches the size.
  if (!pos || *pos + 1 >= args.size()) return std::nullopt;
  return args[*pos + 1];
}

bool has_autostart_flag(const ArgumentList& args) { return has_argument(args, "--autostart"); }
bool has_input_probe_flag(const ArgumentList& args) { return has_argument(args, "--windows-input-probe"); }

SmokeTestFlag has_smoke_test_flag(const ArgumentList& args) {
  auto pos = find_argument(args, "--smoke-test");
  return pos ? SmokeTestFlag{true, *pos} : SmokeTestFlag{};
}

bool has_paste_preview_flag() { return has_argument(process_arguments(), "--windows-paste-preview"); }

}  // namespace kiv
