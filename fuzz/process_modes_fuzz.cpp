// Process-mode arguments: collecting argv refuses exactly the arguments
// that are not UTF-8, the lookups agree with each other, and the silence
// fixture's mode ends with one of the three exit codes. Files named by the
// arguments live in a private folder (arguments holding '/' are skipped).
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "app/process_modes.hpp"
#include "core/base/utf8.hpp"
#include "fuzz_check.hpp"
#include "probes/silence_fixture.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::chdir(kiv::fuzz::scratch_dir().c_str()) != 0) kiv::fuzz::broken("cannot enter the scratch folder");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  // The arguments, NUL-separated, the program path first.
  std::vector<std::string> raw{"kiv"};
  std::string_view text = fuzz::as_text(data, size);
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    raw.emplace_back(text.substr(0, nul));
    if (raw.back().find('/') != std::string::npos) return -1;
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  std::vector<const char*> argv;
  for (const auto& a : raw) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  auto args = collect_arguments(static_cast<int>(raw.size()), argv.data());
  const bool all_utf8 = std::ranges::all_of(raw, [](const std::string& a) { return utf8::is_valid(a); });
  fuzz::check(args.has_value() == all_utf8, "collecting refuses exactly the arguments that are not UTF-8");
  if (!args) return 0;
  fuzz::check(*args == raw, "collected arguments are the given ones");

  for (const auto& a : *args) {
    if (auto at = find_argument(*args, a)) fuzz::check((*args)[*at] == a, "an argument is found where it stands");
    fuzz::check(has_argument(*args, a), "every argument is present");
    if (auto v = value_after(*args, a)) fuzz::check(*find_argument(*args, a) + 1 < args->size(), "a value follows");
  }
  const auto smoke = has_smoke_test_flag(*args);
  if (smoke.present) fuzz::check(smoke.position < args->size(), "the smoke flag stands in the arguments");
  (void)has_autostart_flag(*args);
  (void)has_input_probe_flag(*args);

  // The silence fixture's mode reads its file from the arguments; the other
  // modes reach the keyring or the network and are not run here.
  if (has_argument(*args, "--verify-silence-fixture")) {
    std::ostringstream out, err;
    std::istringstream in;
    ModeIo io{out, err, in};
    const int code = audio::run_silence_fixture_mode(*args, io);
    fuzz::check(code == kExitOk || code == kExitBadArgument || code == kExitFailed, "one of three codes");
  }
  return 0;
}
