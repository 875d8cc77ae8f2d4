/*
 * Turns a page's posted JSON text into a command name and its arguments.
 */
#include "ports/bridge_call.hpp"

namespace kiv::ports {

Result<BridgeCall> parse_bridge_call(std::string_view message) {
  auto parsed = json::parse(message);
  // The order matters: the name is looked up only in a parsed object.
  if (!parsed || !parsed->is_object() || !parsed->contains("name") || !(*parsed)["name"].is_string()) {
    return fail("invalid call");
  }
  BridgeCall call{(*parsed)["name"].get<std::string>(), json::Value::object()};
  if (parsed->contains("args")) call.args = (*parsed)["args"];
  return call;
}

}  // namespace kiv::ports
