/*
 * A request that is not an object, or that has no "action", fails like any unknown action.
 */
#include "ports/unsupported_platform_adapter.hpp"

namespace kiv::ports {

Result<json::Value> UnsupportedPlatformAdapter::perform(json::Value request) {
  if (request.is_object() && request.value("action", json::Value()) == "target") return json::Value::object();
  return fail(std::string(kUnsupportedPlatformAction));
}

}  // namespace kiv::ports
