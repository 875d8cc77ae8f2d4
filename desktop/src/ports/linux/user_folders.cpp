/*
 * Asks GLib for the user's data and home folders, giving an empty string for a null.
 */
#include "ports/user_folders.hpp"

#include <glib.h>

namespace kiv::ports {

std::string user_data_folder() {
  const char* data = g_get_user_data_dir();
  return data ? std::string(data) : std::string();
}

std::string home_folder() {
  const char* home = g_get_home_dir();
  return home ? std::string(home) : std::string();
}

}  // namespace kiv::ports
