// The hosted trial's WAV fixture, read from a file the user names: any
// bytes are either the fixture, unchanged, or one of the two refusals.
#include <fstream>

#include "fuzz_check.hpp"
#include "models/trial_fixture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto path = fuzz::scratch_dir() / "fixture.wav";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    fuzz::check(out.good(), "the fixture is written");
  }
  auto fixture = read_trial_fixture(path.string());
  if (fixture) {
    fuzz::check(*fixture == bytes, "the fixture is read unchanged");
    fuzz::check(bytes.starts_with("RIFF") && bytes.size() <= kMaxTrialFixtureBytes, "only a RIFF file in bounds");
  } else {
    fuzz::check(fixture.error() == "Expected a WAV fixture under 12 MiB", "a refusal names the fixture's bounds");
    fuzz::check(!bytes.starts_with("RIFF"), "every RIFF file in bounds is read");
  }
  return 0;
}
