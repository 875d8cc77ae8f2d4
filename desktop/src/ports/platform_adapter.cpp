/*
 * Builds the target request as JSON and passes it through the virtual perform.
 */
#include "ports/platform_adapter.hpp"

namespace kiv::ports {

Result<json::Value> PlatformAdapter::capture_target(bool selection) {
  json::Value request = json::Value::object();
  request["action"] = "target";
  request["selection"] = selection;
  return perform(std::move(request));
}

}  // namespace kiv::ports
