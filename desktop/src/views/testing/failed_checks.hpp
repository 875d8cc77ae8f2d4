#pragma once
// The names of the checks in a check object (name → boolean) that did not
// pass, in the object's order.
#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace kiv::testing {

inline std::vector<std::string> failed_checks(const json::Value& checks) {
  std::vector<std::string> out;
  for (auto it = checks.begin(); it != checks.end(); ++it) {
    if (!it.value().get<bool>()) out.push_back(it.key());
  }
  return out;
}

}  // namespace kiv::testing
