#pragma once
// The one entry point through which the rest of the program asks the desktop
// for work in other applications: the clipboard copy, capturing the focused
// window's input, delivering a finished text into it, handing the focus back,
// delivering into whatever input has the focus now, and the transfer file
// dialogs. A request is a JSON object naming its `action`; the answer is a
// JSON value or a message text. Every call blocks the calling thread (never
// the main thread) for the duration of the action; waiting for the user to
// release held keys before keys are sent is the adapter's own job.
#include <cstdint>
#include <string>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv::ports {

class PlatformAdapter {
 public:
  virtual ~PlatformAdapter() = default;

  // Performs one action request; answers its JSON value or a message text.
  virtual Result<json::Value> perform(json::Value request) = 0;

  // The target request {"action": "target", "selection": selection}; the
  // answer of `perform` unchanged.
  Result<json::Value> capture_target(bool selection);

  // Forgets the current paste target and moves its generation on.
  virtual void clear_paste_target() = 0;
  // Invalidates the accessibility captures (a new dictation or a cancel).
  virtual void invalidate_uia_captures() = 0;
  // The current paste-target generation, for a later deliver_current.
  virtual std::uint64_t paste_target_generation() = 0;
  // Whether the focused input of `window` (of process `process_id`, both as
  // the start captured them) accepts the compatible paste; a message text
  // when it cannot be told.
  virtual Result<json::Value> compat_paste_class_check(std::uint64_t window, std::uint32_t process_id) = 0;
};

// The message of every action this adapter does not serve.
inline constexpr std::string_view kUnsupportedPlatformAction = "Windows adapter does not support this operation";

}  // namespace kiv::ports
