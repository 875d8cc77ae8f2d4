// The web bridge's envelope: what a page posts to the native side. Any
// message is either "invalid call" or a command name with its arguments,
// and an accepted call reads the same once written again.
#include "core/base/json.hpp"
#include "fuzz_check.hpp"
#include "ports/bridge_call.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  auto call = ports::parse_bridge_call(fuzz::as_text(data, size));
  if (!call) {
    fuzz::check(call.error() == "invalid call", "one refusal");
    return 0;
  }
  json::Value envelope = json::Value::object();
  envelope["name"] = call->name;
  envelope["args"] = call->args;
  auto again = ports::parse_bridge_call(json::write(envelope));
  fuzz::check(again.has_value(), "a written call is accepted");
  fuzz::check(again->name == call->name && again->args == call->args, "a written call reads the same");
  return 0;
}
