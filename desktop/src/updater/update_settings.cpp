/*
 * Turns the two build settings into the updater's settings and derives the manifest address from
 * the host.
 */
#include "updater/update_settings.hpp"

#ifndef KIV_UPDATE_HOST
#error "KIV_UPDATE_HOST is a build setting"
#endif
#ifndef KIV_UPDATE_PUBLIC_KEY
#error "KIV_UPDATE_PUBLIC_KEY is a build setting"
#endif

namespace kiv::updater {

UpdaterSettings build_updater_settings() {
  UpdaterSettings s;
  s.host = KIV_UPDATE_HOST;
  // The line break completes the form that `public_key` requires.
  s.public_key = std::string(KIV_UPDATE_PUBLIC_KEY) + "\n";
  return s;
}

std::string manifest_address(const UpdaterSettings& settings) {
  return "https://" + settings.host + "/windows/stable.json";
}

}  // namespace kiv::updater
