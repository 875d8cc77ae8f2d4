#pragma once
// The WAV fixture the hosted trial's check sends: a regular file of at most
// kMaxTrialFixtureBytes that starts with "RIFF".
#include <cstddef>
#include <string>

#include "core/base/result.hpp"

namespace kiv {

inline constexpr std::size_t kMaxTrialFixtureBytes = 12'582'912;

// The fixture's bytes, or "Could not read fixture" / "Expected a WAV fixture
// under 12 MiB".
Result<std::string> read_trial_fixture(const std::string& path);

}  // namespace kiv
