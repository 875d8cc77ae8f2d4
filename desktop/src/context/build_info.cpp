/*
 * Collects the compile-time identity constants into one JSON object and serialises it;
 * architecture and platform are fixed literals.
 */
#include "context/build_info.hpp"

namespace kiv {

json::Value build_info() {
  json::Value v = json::Value::object();
  v["architecture"] = "x86_64";
  v["build"] = kAppBuild;
  v["bundle"] = kAppIdentifier;
  v["platform"] = "windows";
  v["version"] = kAppVersion;
  return v;
}

std::string build_info_text() { return json::write(build_info()); }

}  // namespace kiv
