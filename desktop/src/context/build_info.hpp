#pragma once
#include <string>

#include "core/base/json.hpp"

namespace kiv {

inline constexpr const char* kAppIdentifier = "app.zenmar.windows";
inline constexpr const char* kAppVersion = "0.2.6";
inline constexpr const char* kAppBuild = "20261024.3018";

// The build-information object; its compact text is what --version prints.
json::Value build_info();
std::string build_info_text();

}  // namespace kiv
