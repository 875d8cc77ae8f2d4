#pragma once
// The events the native side sends to every page, and the builder steps of
// an extra fixture window. The emissions may be called from any thread.
#include <cstdint>
#include <string>

#include "context/app.hpp"

namespace kiv {

// "session-updated" with the payload null.
Status broadcast_session_updated(App& app);
// "result-ready" with the id as a JSON number.
Status emit_result_ready(App& app, std::int64_t result_id);
// "result-ready" with {"edited": id}: a result's saved correction changed.
Status emit_result_edited(App& app, std::int64_t result_id);

// A window whose label is "input-cover", showing `page` (a path inside the
// embedded assets); create it with app.shell().create_window on the main
// thread.
ports::WindowConfig input_cover_window_builder(App& app, std::string page);
// The same window titled "Synthetic other window".
ports::WindowConfig synthetic_window_title(ports::WindowConfig builder);

}  // namespace kiv
