#pragma once
// The `snapshot` reply: one copy of the session data for the pages' poll.
#include <cstdint>
#include <optional>

#include "context/app.hpp"
#include "context/session_links.hpp"
#include "core/base/json.hpp"

namespace kiv {

struct AutoStopFigures {
  std::optional<std::uint64_t> countdown;  // whole seconds, shown only near the end
  bool unavailable = false;
};

// The silence countdown of a recording: with speech heard, a working
// detector and at least 500 ms of silence, the remaining time rounded up
// (at least 1 s) once at most 2 s are left; a failed detector reports
// unavailable. No status (auto-stop off, no recorder): neither.
AutoStopFigures auto_stop_figures(const std::optional<SilenceReading>& status);

// Builds the reply under the session lock (the database lock only for the
// current result's entry). Never fails.
json::Value session_snapshot(App& app);

}  // namespace kiv
