#pragma once
// A page's call as the bridge script posts it to the native side: a JSON
// object with the command's "name" (a string) and its "args" (any value; an
// empty object when absent).
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/result.hpp"

namespace kiv::ports {

struct BridgeCall {
  std::string name;
  json::Value args;
};

// The call, or "invalid call" when the message is not such an object.
Result<BridgeCall> parse_bridge_call(std::string_view message);

}  // namespace kiv::ports
